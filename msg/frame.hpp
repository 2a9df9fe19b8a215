// The frame that carries one envelope: the body's length L as a signed 64-bit little-endian
// integer, then L bytes of body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "conn/conn.hpp"
#include "util/error.hpp"

namespace kelvo::msg {

// The largest body we accept. Real messages are far smaller (a datagram's base64 is under 44 KiB);
// the limit keeps a corrupt length from allocating gigabytes.
inline constexpr std::int64_t kMaxBodySize = 16 << 20;

// Reads one frame and returns its body. The body is read in full, over as many reads as it takes.
// Errors: the end of stream before the first byte ("EOF"), within the prefix ("unexpected EOF"),
// within the body ("Expected to read %d bytes, but only read %d"); a length below 0 or above
// kMaxBodySize ("Message length %d is out of range"); any other read error as the connection
// reports it. With `logged` it writes the debug lines "Waiting to read message", "Reading
// message with length: %d" and "Read message %s" (the bytes that arrived) on the connection.
boost::asio::awaitable<std::expected<std::string, util::Error>> readFrame(conn::Conn& connection,
                                                                          bool logged);

// Writes one frame as a single Write of prefix and body, after a non-empty `logged` as the debug
// line "Writing message: %s". Takes no lock: FramedConn holds one for writers that share a
// connection.
boost::asio::awaitable<util::MaybeError> writeFrame(conn::Conn& connection, std::string_view body,
                                                    std::string_view logged);

}  // namespace kelvo::msg
