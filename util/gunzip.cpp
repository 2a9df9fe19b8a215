/*
 * Unpacks gzip data held in memory into a string and refuses content above the caller's limit.
 * Gunzip feeds the input to zlib in a loop, collects the output through a fixed chunk buffer, and
 * lets inflate's return code choose between going on, finishing and failing. Inflater owns the
 * zlib state for one call, and reason puts zlib's data errors into words.
 */
#include "util/gunzip.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>

#include "util/format.hpp"

namespace kelvo::util {

namespace {

// zlib's message for a damaged stream, in the words the gzip reader's users know.
std::string reason(const z_stream& stream) {
  // msg may be null, and a string_view must not be built from a null pointer.
  const std::string_view message = stream.msg ? stream.msg : "";
  if (message == "incorrect header check" || message == "unknown compression method" ||
      message == "unknown header flags set" || message == "header crc mismatch") {
    return "gzip: invalid header";
  }
  if (message == "incorrect data check" || message == "incorrect length check") {
    return "gzip: invalid checksum";
  }
  return util::Sprintf("flate: corrupt input (%s)", message.empty() ? "?" : message);
}

// One inflater for one stream; inflateEnd on every way out.
class Inflater {
 public:
  Inflater() {
    // 16 + window bits: gzip framing only.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

}  // namespace

std::expected<std::string, util::Error> Gunzip(std::string_view data, std::size_t limit) {
  if (data.empty()) return std::unexpected(util::Error("EOF"));
  Inflater inflater;
  z_stream& stream = inflater.stream();
  std::string_view unread = data;
  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    if (stream.avail_in == 0 && !unread.empty()) {
      // avail_in is a uInt, narrower than size_t on 64-bit systems, so longer input goes in
      // pieces.
      const auto n = std::min<std::size_t>(unread.size(), UINT_MAX);
      stream.next_in = reinterpret_cast<const Bytef*>(unread.data());
      stream.avail_in = static_cast<uInt>(n);
      unread.remove_prefix(n);
    }
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - stream.avail_out;
    // Checked before the append, so out never grows past the limit; content of exactly limit bytes
    // passes.
    if (out.size() + produced > limit) {
      return std::unexpected(util::Errorf("gzip: content larger than %d bytes", limit));
    }
    out.append(chunk.data(), produced);

    const bool inputLeft = stream.avail_in > 0 || !unread.empty();
    switch (rc) {
      case Z_OK:
        break;
      case Z_STREAM_END:
        if (!inputLeft) return out;
        inflateReset(&stream);  // another member follows, or bytes that fail as a header
        break;
      case Z_BUF_ERROR:
        // Input cut short ends here: the call that takes the last bytes can still return Z_OK, and
        // the next one, with nothing left to read, makes no progress.
        if (!inputLeft) return std::unexpected(util::Error("unexpected EOF"));
        break;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default:
        return std::unexpected(util::Error(reason(stream)));
    }
  }
}

}  // namespace kelvo::util
