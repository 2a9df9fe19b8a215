// Opening outbound connections: TCP (optionally TLS on top) and connected UDP sockets.
//
// `executor` becomes the connection's executor and must be a strand (see logged_conn.hpp). The
// address is "host:port"; a host name is resolved to every address of both IP versions, and each
// is tried in turn. Errors read as users know them, e.g.
// "dial tcp 127.0.0.1:1: connect: connection refused"; a failed dial logs nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "conn/logged_conn.hpp"
#include "conn/tls_config.hpp"
#include "util/error.hpp"

namespace kelvo::conn {

using DialResult = std::expected<std::shared_ptr<LoggedConn>, util::Error>;

// Logs "New connection to: <remote address>" on the new connection. With `tls`, the connection
// is a TLS client whose handshake runs on its first Read or Write.
boost::asio::awaitable<DialResult> Dial(boost::asio::any_io_executor executor, std::string address,
                                        std::string type, std::shared_ptr<const TlsConfig> tls);

boost::asio::awaitable<DialResult> DialUdp(boost::asio::any_io_executor executor,
                                           std::string address, std::string type);

}  // namespace kelvo::conn
