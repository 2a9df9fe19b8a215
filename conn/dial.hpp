// Opening outbound connections: TCP (optionally TLS on top) and connected UDP sockets.
//
// `executor` becomes the connection's executor and must be a strand (see logged_conn.hpp), the
// one the dial is awaited on. The address is "host:port"; an IP address is dialled as it is, a
// host name is looked up (conn/resolver.hpp: concurrently with every other lookup, cancelled
// with the dial) to every address of both IP versions, and each is tried in turn. Errors read as
// users know them, e.g. "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp: lookup tunnel.test: i/o timeout"; a failed dial logs nothing.
//
// No dial waits on a peer without a bound: resolving and connecting together end within
// `timeout` ("dial tcp 10.0.0.1:4443: i/o timeout"), and every TCP socket gets keep-alive, so a
// peer that vanishes without a word (a NAT that forgot the connection, a host that lost power)
// fails the idle connection's pending read instead of holding it for ever.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "conn/address_cache.hpp"
#include "conn/logged_conn.hpp"
#include "conn/tls_config.hpp"
#include "util/error.hpp"

namespace kelvo::conn {

using DialResult = std::expected<std::shared_ptr<LoggedConn>, util::Error>;

// Resolving the name and connecting to one of its addresses, all together.
inline constexpr std::chrono::seconds kDialTimeout{10};

// The keep-alive of every dialled TCP socket: the first probe after `idle` without traffic, then
// one every `interval`; after `probes` unanswered ones the connection fails ("connection timed
// out"). Where the system's own setting is shorter (its sysctl defaults), that one is kept.
struct KeepAlive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{15};
  int probes = 4;
};
inline constexpr KeepAlive kKeepAlive{};

// Logs "New connection to: <remote address>" on the new connection. With `tls`, the connection
// is a TLS client whose handshake runs on its first Read or Write (bound it with SetupDeadline).
// With `cache`, a name's addresses are taken from it while it keeps them, and put there after a
// lookup.
boost::asio::awaitable<DialResult> Dial(boost::asio::any_io_executor executor, std::string address,
                                        std::string type, std::shared_ptr<const TlsConfig> tls,
                                        Clock::duration timeout = kDialTimeout,
                                        AddressCache* cache = nullptr);

// Only the name's resolution can wait here: a UDP socket connects at once.
boost::asio::awaitable<DialResult> DialUdp(boost::asio::any_io_executor executor,
                                           std::string address, std::string type,
                                           Clock::duration timeout = kDialTimeout);

}  // namespace kelvo::conn
