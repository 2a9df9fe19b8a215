// Datagram messages: a UDP tunnel's datagrams travel as UdpPacket messages on a proxy connection
// that the server switched to datagram use. Same frame and envelope as every message; these
// operations log nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "conn/addr.hpp"
#include "conn/conn.hpp"
#include "msg/msg.hpp"
#include "util/error.hpp"

namespace kelvo::msg {

// A packet ready to send: the payload in base64, the addresses in text form and kept as given.
// Content stays empty; sending does not need it.
UdpPacket NewUdpPacket(std::span<const char> payload, const conn::Addr& src, const conn::Addr& dst);

// Fills the fields that are not sent from those that are: decodes the base64 into Content and
// clears EncodeContent, then resolves SrcStr into Src and DstStr into Dst. Stops at the first
// error: base64 ("illegal base64 data at input byte N"; Content keeps what was decoded before
// it) or an address.
util::MaybeError UnPackUDP(UdpPacket& packet);

// Resolves "ip:port", "[ipv6%zone]:port" or "host:port" as a UDP address. An IP needs no lookup;
// a host name is looked up synchronously through the system's resolver (the server sends IPs,
// so this blocks only for a peer that sends names), preferring an IPv4 result. An empty text is
// an address without IP and with port 0. An empty port is port 0.
std::expected<conn::Addr, util::Error> resolveUdpAddr(std::string_view text);

// Reads one frame, silently, with the same full-body read and limits as every frame.
boost::asio::awaitable<std::expected<std::string, util::Error>> readMsgSharedUDP(
    conn::Conn& connection);

// Reads one frame into `packet` (whatever its Type) and completes it with UnPackUDP.
boost::asio::awaitable<util::MaybeError> ReadMsgOfUDP(conn::Conn& connection, UdpPacket& packet);

// Writes one packet as a whole frame, without a log line and without a lock (see WriteMsg).
boost::asio::awaitable<util::MaybeError> WriteMsgUDP(conn::Conn& connection,
                                                     const UdpPacket& packet);

}  // namespace kelvo::msg
