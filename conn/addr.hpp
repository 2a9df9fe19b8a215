// A network end point as the connections report it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace kelvo::conn {

struct Addr {
  std::string network;                          // "tcp" or "udp"
  std::optional<boost::asio::ip::address> ip;   // absent: no IP (an unresolved, empty address)
  std::uint16_t port = 0;

  // "203.0.113.5:40000", "[::1]:4443" (IPv6 in brackets, zone kept), ":0" without an IP.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
};

}  // namespace kelvo::conn
