#include "client/assets/bindata_read.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>

#include "util/format.hpp"

namespace kelvo::assets {

namespace {

// zlib's message for a damaged stream, in the words the gzip reader's users know.
std::string_view reason(const z_stream& stream) {
  const std::string_view message = stream.msg ? stream.msg : "";
  if (message == "incorrect header check" || message == "unknown compression method" ||
      message == "unknown header flags set" || message == "header crc mismatch") {
    return "gzip: invalid header";
  }
  if (message == "incorrect data check" || message == "incorrect length check") {
    return "gzip: invalid checksum";
  }
  return {};
}

// One inflater for one read; inflateEnd on every way out.
class Inflater {
 public:
  Inflater() {
    // 16 + window bits: gzip framing only, no raw deflate or zlib framing.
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

std::expected<std::string, util::Error> bindataRead(std::span<const unsigned char> data,
                                                    std::string_view name) {
  const auto fail = [name](std::string_view why) {
    return std::unexpected(util::Errorf("Read %q: %v", name, why));
  };
  if (data.empty()) return fail("EOF");

  Inflater inflater;
  z_stream& stream = inflater.stream();
  std::span<const unsigned char> unread = data;
  std::string out;
  std::array<char, 16384> chunk;
  for (;;) {
    if (stream.avail_in == 0 && !unread.empty()) {
      const auto n = std::min<std::size_t>(unread.size(), UINT_MAX);
      stream.next_in = unread.data();
      stream.avail_in = static_cast<uInt>(n);
      unread = unread.subspan(n);
    }
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);

    const bool input_left = stream.avail_in > 0 || !unread.empty();
    switch (rc) {
      case Z_OK:
        break;
      case Z_STREAM_END:
        if (!input_left) return out;
        // Another member follows, or trailing bytes that fail as a header.
        inflateReset(&stream);
        break;
      case Z_BUF_ERROR:
        // No progress possible: the stream ends before its end.
        if (!input_left) return fail("unexpected EOF");
        break;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default: {
        const auto known = reason(stream);
        if (!known.empty()) return fail(known);
        return fail(util::Sprintf("flate: corrupt input (%s)", stream.msg ? stream.msg : "?"));
      }
    }
  }
}

}  // namespace kelvo::assets
