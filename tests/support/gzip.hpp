// `text` compressed (one gzip member, zlib or raw deflate), for tests that feed compressed data
// to a reader.
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo::testing {

// `text` deflated whole with zlib's window bits: 16 + MAX_WBITS gzip, MAX_WBITS zlib-wrapped,
// -MAX_WBITS raw (ending in a final block).
inline std::string Deflate(std::string_view text, int windowBits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string Gzip(std::string_view text) { return Deflate(text, 16 + MAX_WBITS); }

}  // namespace kelvo::testing
