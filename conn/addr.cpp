#include "conn/addr.hpp"

#include "util/host_port.hpp"

namespace kelvo::conn {

std::string Addr::String() const {
  const std::string portText = std::to_string(port);
  if (!ip) return ":" + portText;
  // An IPv4 address seen through an IPv6 socket prints as the IPv4 address it is.
  if (ip->is_v6() && ip->to_v6().is_v4_mapped()) {
    const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip->to_v6());
    return util::JoinHostPort(v4.to_string(), portText);
  }
  return util::JoinHostPort(ip->to_string(), portText);
}

}  // namespace kelvo::conn
