// Name lookups that never queue behind one another: each runs c-ares on the awaiting
// coroutine's strand, with the sockets of its queries watched by Asio, so a burst of dials with a
// slow DNS server waits for that server once each, side by side, not one after another (a
// blocking lookup per thread would). A lookup ends at its deadline or when the coroutine awaiting
// it is cancelled; its queries are cancelled with it and nothing of it outlives its answer.
//
// Names are looked up as the C library would: the hosts file first, then DNS, with the servers,
// search list and options of /etc/resolv.conf (read for every lookup, so a changed file counts at
// once). Nothing is cached here; see AddressCache for the one short cache of the dials.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <string>
#include <vector>

#include "conn/conn.hpp"

namespace kelvo::conn {

// Outcomes of c-ares (its ARES_* status values) in the words users know from the platform's
// resolver: "no such host", "server misbehaving", "unknown port", "i/o timeout".
const boost::system::error_category& LookupCategory() noexcept;
// The service is no port number and no name the system knows.
bool IsUnknownService(const boost::system::error_code& ec) noexcept;

struct LookupQuery {
  std::string host;
  std::string service;     // a port number or a service name ("https")
  bool datagram = false;   // the service's port for UDP rather than TCP
  std::string servers;     // empty: those of resolv.conf; else "ip[:port],..." (tests)
};

// The addresses of both IP versions in the order to try them. A lookup that outlives
// `deadline` fails with Errc::timeout; one whose coroutine is cancelled, with operation_aborted.
// `strand` must be the strand of the awaiting coroutine.
boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::tcp::endpoint>,
                                     boost::system::error_code>>
Lookup(boost::asio::any_io_executor strand, LookupQuery query, Clock::time_point deadline);

}  // namespace kelvo::conn
