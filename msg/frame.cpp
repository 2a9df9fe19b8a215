#include "msg/frame.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "conn/errors.hpp"
#include "util/format.hpp"

namespace kelvo::msg {
namespace {

constexpr std::size_t kPrefixSize = 8;
// What a body's buffer starts with; it doubles as the bytes fill it.
constexpr std::size_t kFirstChunk = 16 << 10;

// Reads until `buffer` is full or a read fails; a read that fills the buffer and reports the
// end of stream at once counts as complete.
boost::asio::awaitable<conn::IoResult> readFull(conn::Conn& connection, std::span<char> buffer) {
  std::size_t filled = 0;
  // An empty buffer returns at once without a read, so a frame of length 0 gives an empty body.
  while (filled < buffer.size()) {
    const auto [n, ec] = co_await connection.Read(buffer.subspan(filled));
    filled += n;
    if (ec && filled < buffer.size()) co_return conn::IoResult{filled, ec};
  }
  co_return conn::IoResult{filled, {}};
}

std::int64_t decodeLength(const std::array<char, kPrefixSize>& prefix) {
  std::uint64_t length = 0;
  // Starts at the last, most significant byte: a prefix of 05 01 and six zeros gives 0x0105, which
  // is 261.
  for (std::size_t i = kPrefixSize; i-- > 0;) {
    // The cast keeps a byte of 0x80 or above from being sign-extended and setting all the higher
    // bits.
    length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  }
  return static_cast<std::int64_t>(length);
}

std::string encodeLength(std::size_t length) {
  std::string prefix(kPrefixSize, '\0');
  auto value = static_cast<std::uint64_t>(length);
  // Lowest byte first, the mirror of decodeLength: 300 is 0x012C and becomes 2C 01 and six zeros.
  for (auto& byte : prefix) {
    byte = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return prefix;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, util::Error>> readFrame(conn::Conn& connection,
                                                                          bool logged) {
  if (logged) connection.Debug("Waiting to read message");
  std::array<char, kPrefixSize> prefix{};
  const auto head = co_await readFull(connection, prefix);
  if (head.ec) {
    // The stream may end between frames, but not inside a length prefix.
    const bool cut = head.ec == conn::Errc::eof && head.n > 0;
    co_return std::unexpected(
        util::Error(cut ? make_error_code(conn::Errc::unexpected_eof) : head.ec));
  }
  const std::int64_t length = decodeLength(prefix);
  if (logged) connection.Debug("Reading message with length: %d", length);
  if (length < 0 || length > kMaxBodySize) {
    co_return std::unexpected(util::Errorf("Message length %d is out of range", length));
  }

  // The body grows as its bytes arrive: a length that a peer states costs nothing until it sends
  // the bytes, so a prefix of 16 MiB followed by silence holds only what came.
  const auto total = static_cast<std::size_t>(length);
  std::string body;
  conn::IoResult got{0, {}};
  while (got.n < total) {
    if (got.n == body.size()) body.resize(std::min(total, std::max(kFirstChunk, 2 * body.size())));
    const auto [n, ec] = co_await connection.Read(std::span<char>(body).subspan(got.n));
    got.n += n;
    if (ec) {
      got.ec = ec;
      break;
    }
  }
  body.resize(got.n);
  if (logged) connection.Debug("Read message %s", body);
  if (got.ec && got.ec != conn::Errc::eof && got.n < total) {
    co_return std::unexpected(util::Error(got.ec));
  }
  if (got.n != total) {
    co_return std::unexpected(util::Error(
        conn::Errc::unexpected_eof,
        util::Sprintf("Expected to read %d bytes, but only read %d", length, got.n)));
  }
  co_return body;
}

boost::asio::awaitable<util::MaybeError> writeFrame(conn::Conn& connection, std::string_view body,
                                                    std::string_view logged) {
  // Prefix and body share one buffer, a local of this coroutine, so it stays alive while the Write
  // is suspended.
  std::string frame = encodeLength(body.size());
  frame.append(body);

  if (!logged.empty()) connection.Debug("Writing message: %s", logged);
  const auto written = co_await connection.Write(frame);
  if (written.ec) co_return util::Error(written.ec);
  co_return std::nullopt;
}

}  // namespace kelvo::msg
