// Bodies with a Content-Encoding as the page gets them: decoded once, bounded, and checked and
// searched in their decoded form.
#include <gtest/gtest.h>

#include <string>

#include "client/views/web/make_body.hpp"
#include "client/views/web/search_text.hpp"
#include "proto/http_txn.hpp"
#include "tests/support/gzip.hpp"
#include "tests/support/gzip_bomb.hpp"
#include "util/base64.hpp"

namespace kelvo::views::web {
namespace {

struct CodedCase {
  const char* name;
  std::string contentType;
  std::string encoding;
  std::string body;
  bool truncated;
  std::string decoded;  // the decoded content
  std::string decoding;
  std::string error;
  std::int64_t errorOffset;
};

TEST(MakeBody, CodedBodiesAreDecodedOnceAndCheckedDecoded) {
  const std::string json = R"({"list":[1,2,3],"name":"kelvo"})";
  const std::string bad = R"({"list":[1,2,3],})";
  // Hex digits gzip to about half: a body whose coded form passes the capture's limit.
  std::string big = R"({"a":")";
  for (std::uint32_t x = 1; big.size() < 3 * proto::kBodyLimit;) {
    x = x * 1664525 + 1013904223;
    big += "0123456789abcdef"[x >> 28];
  }
  big += R"("})";
  const std::string bigGz = testing::Gzip(big);
  ASSERT_GT(bigGz.size(), proto::kBodyLimit);
  const std::string bomb(testing::kGzipBomb.begin(), testing::kGzipBomb.end());
  const auto note = [](const std::string& coding, const std::string& coded, std::size_t out) {
    return coding + ", " + std::to_string(coded.size()) + " -> " + std::to_string(out) + " bytes";
  };
  const CodedCase cases[] = {
      {"valid gzipped json has no error", "application/json", "gzip", testing::Gzip(json), false,
       json, note("gzip", testing::Gzip(json), json.size()), "", -1},
      {"the json check points into the decoded text", "application/json", "gzip",
       testing::Gzip(bad), false, bad, note("gzip", testing::Gzip(bad), bad.size()),
       "invalid character '}' looking for beginning of object key string", 17},
      {"a gzipped form is parsed", "application/x-www-form-urlencoded", "gzip",
       testing::Gzip("a=1&b=2"), false, "a=1&b=2", note("gzip", testing::Gzip("a=1&b=2"), 7), "",
       -1},
      {"a gzipped xml body is checked", "text/xml", "gzip", testing::Gzip("<a><b></a>"), false,
       "<a><b></a>", note("gzip", testing::Gzip("<a><b></a>"), 10),
       "XML syntax error on line 1: mismatched tag", 0},
      {"no content type: decoded, not checked", "", "gzip", testing::Gzip(bad), false, bad,
       note("gzip", testing::Gzip(bad), bad.size()), "", -1},
      {"a bomb stops at 8 times a kept body", "application/json", "gzip, gzip, gzip", bomb, false,
       std::string(8 * proto::kBodyLimit, '\0'),
       "gzip, gzip, gzip, 378 -> 2,097,152 bytes; decoding stopped at 2,097,152 bytes",
       "Body decoded only in part: the first 2097152 bytes are shown", -1},
      {"a kept prefix is decoded as far as it goes", "application/json", "gzip",
       bigGz.substr(0, proto::kBodyLimit), true, "", "; body cut by the capture: decoded part only",
       "Body captured only in part: the first " + std::to_string(proto::kBodyLimit) + " of " +
           std::to_string(bigGz.size()) + " bytes are shown",
       -1},
      {"an unknown coding is neither decoded nor checked", "application/json", "zstd", json,
       false, "", "zstd: not decoded (unknown coding \"zstd\")", "", -1},
      {"a damaged stream is not checked as json", "application/json", "gzip", json, false, "",
       "gzip: not decoded (gzip: corrupt input (incorrect header check))", "", -1},
  };
  for (const auto& c : cases) {
    proto::HttpHeader header{{"Content-Encoding", {c.encoding}}};
    if (!c.contentType.empty()) header["Content-Type"] = {c.contentType};
    const auto b =
        makeBody(header, c.body, c.truncated, c.truncated ? bigGz.size() : c.body.size());
    EXPECT_EQ(b.Text, util::Base64Encode(c.body)) << c.name << ": the bytes stay as captured";
    if (c.truncated) {
      const std::string got = util::Base64Decode(b.Decoded).data;
      EXPECT_GT(got.size(), proto::kBodyLimit) << c.name << ": " << b.Decoding;
      EXPECT_EQ(got, big.substr(0, got.size())) << c.name;
      EXPECT_TRUE(b.Decoding.ends_with(c.decoding)) << c.name << ": " << b.Decoding;
    } else {
      EXPECT_EQ(util::Base64Decode(b.Decoded).data, c.decoded) << c.name;
      EXPECT_EQ(b.Decoding, c.decoding) << c.name;
    }
    EXPECT_EQ(b.Error, c.error) << c.name;
    EXPECT_EQ(b.ErrorOffset, c.errorOffset) << c.name;
  }
  const proto::HttpHeader form{{"Content-Encoding", {"gzip"}},
                               {"Content-Type", {"application/x-www-form-urlencoded"}}};
  const auto b = makeBody(form, testing::Gzip("a=1&b=2"));
  ASSERT_TRUE(b.Form);
  EXPECT_EQ(*b.Form, (Values{{"a", {"1"}}, {"b", {"2"}}}));
}

TEST(SearchText, CoversDecodedBodiesAndHeadersOfBothMessages) {
  SerializedTxn txn;
  txn.Req.Header = proto::HttpHeader{{"X-Trace", {"Abc", "Def"}}};
  txn.Req.Body = makeBody(*txn.Req.Header, "Plain REQUEST body");
  txn.Resp.Header = proto::HttpHeader{{"Content-Encoding", {"gzip"}}};
  txn.Resp.Body = makeBody(*txn.Resp.Header, testing::Gzip("Needle in a Compressed body"));
  const std::string text = SearchText(txn);
  for (const char* word : {"x-trace: abc, def", "plain request body", "needle in a compressed"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
  }

  // Coded bytes that could not be decoded are no text to search.
  const proto::HttpHeader unknown{{"Content-Encoding", {"zstd"}}};
  EXPECT_EQ(BodySearchText(makeBody(unknown, "zstd-coded bytes")), "");
  EXPECT_EQ(BodySearchText(makeBody({}, "as it came")), "as it came");
}

}  // namespace
}  // namespace kelvo::views::web
