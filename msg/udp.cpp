/*
 * Converts datagrams to and from their message form and moves them over a connection, one frame
 * each. On the way out, NewUdpPacket fills the base64 and address strings, and WriteMsgUDP packs
 * and frames the record. On the way in, ReadMsgOfUDP reads a frame, decodes its payload and lets
 * UnPackUDP rebuild the bytes and both addresses. Address text goes through resolveUdpAddr, which
 * can block its thread on a name lookup.
 */
#include "msg/udp.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>

#include "msg/frame.hpp"
#include "msg/pack.hpp"
#include "util/base64.hpp"
#include "util/format.hpp"
#include "util/host_port.hpp"

namespace kelvo::msg {
namespace {

std::expected<std::uint16_t, util::Error> parsePort(std::string_view text, std::string_view port) {
  if (port.empty()) return 0;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The platform would look a service name up; datagram peers send numbers.
    return std::unexpected(util::Errorf("lookup udp/%s: unknown port", port));
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Two ways to be too large: "70000" fits an unsigned and fails the range test, while
  // "99999999999" overflows it and sets ec.
  if (ec != std::errc{} || value > 65535) {
    return std::unexpected(util::Errorf("address %s: invalid port", text));
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<boost::asio::ip::address, util::Error> lookupHost(const std::string& host) {
  // The context is never run; the resolver needs one to exist, but this resolve overload does its
  // work before returning.
  boost::asio::io_context context;
  boost::asio::ip::udp::resolver resolver(context);
  boost::system::error_code ec;
  // No AI_ADDRCONFIG: on a host with loopback only it would hide addresses that work.
  const auto results = resolver.resolve(host, "", boost::asio::ip::resolver_base::flags(), ec);
  if (ec || results.empty()) {
    // A lookup that succeeds with no results is reported as an unknown host too.
    const bool unknown = !ec || ec == boost::asio::error::host_not_found;
    const std::string reason = unknown ? "no such host" : ec.message();
    return std::unexpected(util::Error(ec, util::Sprintf("lookup %s: %s", host, reason)));
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  }
  // Reached only when no result is IPv4; the list is not empty here, so begin() is valid.
  return results.begin()->endpoint().address();
}

// On failure addr keeps its earlier value, since it is assigned only after the text resolved.
util::MaybeError resolveInto(const std::string& text, conn::Addr& addr) {
  auto resolved = resolveUdpAddr(text);
  if (!resolved) return std::move(resolved.error());
  addr = std::move(*resolved);
  return std::nullopt;
}

}  // namespace

UdpPacket NewUdpPacket(std::span<const char> payload, const conn::Addr& src,
                       const conn::Addr& dst) {
  UdpPacket packet;
  packet.Src = src;
  packet.Dst = dst;
  packet.EncodeContent = util::Base64Encode(std::string_view(payload.data(), payload.size()));
  packet.SrcStr = src.String();
  packet.DstStr = dst.String();
  return packet;
}

std::expected<conn::Addr, util::Error> resolveUdpAddr(std::string_view text) {
  conn::Addr addr{.network = "udp", .ip = std::nullopt, .port = 0};
  if (text.empty()) return addr;
  auto split = util::SplitHostPort(text);
  if (!split) return std::unexpected(std::move(split.error()));
  const auto& [host, port] = *split;
  auto portNumber = parsePort(text, port);
  if (!portNumber) return std::unexpected(std::move(portNumber.error()));
  addr.port = *portNumber;
  if (host.empty()) return addr;

  boost::system::error_code ec;
  // Trying the text as an IP literal first keeps numeric addresses away from the resolver.
  const auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    addr.ip = literal;
    return addr;
  }
  auto lookedUp = lookupHost(host);
  if (!lookedUp) return std::unexpected(std::move(lookedUp.error()));
  addr.ip = *lookedUp;
  return addr;
}

util::MaybeError UnPackUDP(UdpPacket& packet) {
  // What was decoded before a bad byte stays in Content.
  auto decoded = util::Base64Decode(packet.EncodeContent);
  packet.Content = std::move(decoded.data);
  if (decoded.error) return decoded.error;
  // Cleared only after a full decode. If an address fails below, the packet is left with Content
  // filled and EncodeContent already empty, so the call cannot simply be repeated on it.
  packet.EncodeContent.clear();
  if (auto error = resolveInto(packet.SrcStr, packet.Src)) return error;
  return resolveInto(packet.DstStr, packet.Dst);
}

boost::asio::awaitable<std::expected<std::string, util::Error>> readMsgSharedUDP(
    conn::Conn& connection) {
  co_return co_await readFrame(connection, false);
}

boost::asio::awaitable<util::MaybeError> ReadMsgOfUDP(conn::Conn& connection, UdpPacket& packet) {
  auto body = co_await readMsgSharedUDP(connection);
  if (!body) co_return std::move(body.error());
  if (auto error = UnpackInto(*body, packet)) co_return error;
  co_return UnPackUDP(packet);
}

boost::asio::awaitable<util::MaybeError> WriteMsgUDP(conn::Conn& connection,
                                                     const UdpPacket& packet) {
  // A named local keeps the text alive in the coroutine's frame while the write is suspended.
  const std::string body = Pack(packet);
  co_return co_await writeFrame(connection, body, {});
}

}  // namespace kelvo::msg
