/*
 * Feeds Gunzip a table of inputs, whole, joined, cut and altered, and checks either the full
 * content or the exact error text. The gzip data is packed when the test runs, so no row depends
 * on fixed compressed bytes.
 */
#include "util/gunzip.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/gzip.hpp"

namespace kelvo::util {
namespace {

TEST(Gunzip, DecodesMembersAndRefusesDamageAndExcess) {
  const std::string answer = R"({"success":true,"data":{"ServerAddr":"127.0.0.1:4443"}})";
  const std::string packed = testing::Gzip(answer);
  std::string badChecksum = packed;
  // The trailer holds the checksum and then the content length, four bytes each, so size - 5 is
  // the checksum's last byte and the length stays right.
  badChecksum[badChecksum.size() - 5] ^= 0x01;  // the CRC-32 in the trailer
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
      {"two members are joined", testing::Gzip("ab") + testing::Gzip("cd"), 1 << 20, "abcd",
       ""},
      {"an empty content", testing::Gzip(""), 1 << 20, "", ""},
      {"exactly at the limit", testing::Gzip(big), big.size(), big, ""},
      {"one byte over the limit", testing::Gzip(big), big.size() - 1, "",
       "gzip: content larger than 99999 bytes"},
      {"nothing at all", "", 1 << 20, "", "EOF"},
      {"not gzip", answer, 1 << 20, "", "gzip: invalid header"},
      {"cut short", packed.substr(0, packed.size() - 4), 1 << 20, "", "unexpected EOF"},
      {"a damaged checksum", badChecksum, 1 << 20, "", "gzip: invalid checksum"},
      {"bytes after the member that are no member", packed + "junk!!!!!!", 1 << 20, "",
       "gzip: invalid header"},
  };
  for (const Case& c : cases) {
    const auto got = Gunzip(c.data, c.limit);
    // The error text picks the branch, since an empty `want` is also a valid result: the row with
    // an empty content must succeed.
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
