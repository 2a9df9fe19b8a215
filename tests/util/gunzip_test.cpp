#include "util/gunzip.hpp"

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kelvo::util {
namespace {

// `text` as one gzip member.
std::string gzip(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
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

TEST(Gunzip, DecodesMembersAndRefusesDamageAndExcess) {
  const std::string answer = R"({"success":true,"data":{"ServerAddr":"127.0.0.1:4443"}})";
  const std::string packed = gzip(answer);
  std::string bad_checksum = packed;
  bad_checksum[bad_checksum.size() - 5] ^= 0x01;  // the CRC-32 in the trailer
  const std::string big(100'000, 'x');
  struct Case {
    const char* name;
    std::string data;
    std::size_t limit;
    std::string want;   // the content, when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {"one member", packed, 1 << 20, answer, ""},
      {"two members are joined", gzip("ab") + gzip("cd"), 1 << 20, "abcd", ""},
      {"an empty content", gzip(""), 1 << 20, "", ""},
      {"exactly at the limit", gzip(big), big.size(), big, ""},
      {"one byte over the limit", gzip(big), big.size() - 1, "",
       "gzip: content larger than 99999 bytes"},
      {"nothing at all", "", 1 << 20, "", "EOF"},
      {"not gzip", answer, 1 << 20, "", "gzip: invalid header"},
      {"cut short", packed.substr(0, packed.size() - 4), 1 << 20, "", "unexpected EOF"},
      {"a damaged checksum", bad_checksum, 1 << 20, "", "gzip: invalid checksum"},
      {"bytes after the member that are no member", packed + "junk!!!!!!", 1 << 20, "",
       "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    const auto got = Gunzip(c.data, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelvo::util
