#include "proto/content_coding.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gzip_bomb.hpp"
#include "tests/support/gzip.hpp"

namespace kelvo::proto {
namespace {

constexpr std::size_t kLimit = 2 * 1024 * 1024;

std::string brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("BrotliEncoderCompress");
  }
  out.resize(size);
  return out;
}

std::string cutBy(std::string s, std::size_t n) { return s.substr(0, s.size() - n); }

std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// "gzip, 123 -> 4,567 bytes"
std::string sizes(std::string_view label, const std::string& body, std::size_t out) {
  return std::string(label) + ", " + grouped(body.size()) + " -> " + grouped(out) + " bytes";
}

TEST(DecodeContent, UndoesEachCodingAndTheirLayers) {
  std::string json = R"({"name":"kelvo","list":[0)";
  for (int i = 1; i < 3000; ++i) json += "," + std::to_string(i * 7919 % 10007);
  json += "]}";
  const std::string gz = testing::Gzip(json);
  std::string badCrc = gz;
  badCrc[badCrc.size() - 5] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<std::string> encodings;
    std::string body;
    bool cut;
    bool decoded;
    std::string bytes;  // when decoded
    std::string note;
  };
  const std::string br = brotli(json);
  const std::string zlibbed = testing::Deflate(json, MAX_WBITS);
  const std::string raw = testing::Deflate(json, -MAX_WBITS);
  const std::string layered = testing::Gzip(testing::Deflate(brotli(json), MAX_WBITS));
  const std::string gz3 = testing::Gzip(testing::Gzip(testing::Gzip(json)));
  const std::string bytes(300, '\xff');
  const Case cases[] = {
      {"gzip", {"gzip"}, gz, false, true, json, sizes("gzip", gz, json.size())},
      {"x-gzip, any case", {"X-Gzip"}, gz, false, true, json, sizes("X-Gzip", gz, json.size())},
      {"two gzip members are joined", {"gzip"}, testing::Gzip("ab") + testing::Gzip("cd"), false,
       true, "abcd", sizes("gzip", testing::Gzip("ab") + testing::Gzip("cd"), 4)},
      {"deflate, zlib-wrapped", {"deflate"}, zlibbed, false, true, json,
       sizes("deflate", zlibbed, json.size())},
      {"deflate, raw as some servers send it", {"deflate"}, raw, false, true, json,
       sizes("deflate", raw, json.size())},
      {"br", {"br"}, br, false, true, json, sizes("br", br, json.size())},
      {"binary content", {"gzip"}, testing::Gzip(bytes), false, true, bytes,
       sizes("gzip", testing::Gzip(bytes), 300)},
      {"layers undone last first", {"br, deflate", "gzip"}, layered, false, true, json,
       sizes("br, deflate, gzip", layered, json.size())},
      {"gzip, gzip, gzip", {"gzip, gzip, gzip"}, gz3, false, true, json,
       sizes("gzip, gzip, gzip", gz3, json.size())},
      {"identity among them", {"identity, gzip ,"}, gz, false, true, json,
       sizes("identity, gzip", gz, json.size())},
      {"identity alone is no coding", {"identity"}, json, false, false, "", ""},
      {"no coding", {}, json, false, false, "", ""},
      {"an empty body has nothing to decode", {"gzip"}, "", false, false, "", ""},
      {"an unknown coding leaves the body as it is", {"gzip, zstd"}, gz, false, false, "",
       "gzip, zstd: not decoded (unknown coding \"zstd\")"},
      {"too many codings", {"gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip,gzip"}, gz, false, false, "",
       "gzip, gzip, gzip, gzip, gzip, gzip, gzip, gzip, gzip: not decoded (more than 8 codings)"},
      {"garbage as gzip", {"gzip"}, json, false, false, "",
       "gzip: not decoded (gzip: corrupt input (incorrect header check))"},
      {"garbage as br", {"br"}, "\xff\xff\xff\xff", false, false, "",
       "br: not decoded (br: corrupt input (PADDING_2))"},
      {"a damaged checksum keeps what came out", {"gzip"}, badCrc, false, true, json,
       sizes("gzip", badCrc, json.size()) +
           "; stopped by an error: gzip: corrupt input (incorrect data check)"},
      {"a stream the server cut short", {"gzip"}, cutBy(gz, 30), false, true, "",
       "; stopped by an error: gzip: unexpected EOF"},
      {"a stream the capture cut", {"gzip"}, cutBy(gz, 30), true, true, "",
       "; body cut by the capture: decoded part only"},
      {"br the capture cut", {"br"}, cutBy(br, 5), true, true, "",
       "; body cut by the capture: decoded part only"},
      {"layers the capture cut", {"gzip, gzip, gzip"}, cutBy(gz3, 10), true, true, "",
       "; body cut by the capture: decoded part only"},
      {"bytes after a deflate stream", {"deflate"}, zlibbed + "xx", false, true, json,
       sizes("deflate", zlibbed + "xx", json.size()) +
           "; stopped by an error: deflate: data after the end of the stream"},
      {"bytes after a br stream", {"br"}, br + "xx", false, true, json,
       sizes("br", br + "xx", json.size()) +
           "; stopped by an error: br: data after the end of the stream"},
  };
  for (const Case& c : cases) {
    const auto got = DecodeContent(c.encodings, c.body, c.cut, kLimit);
    EXPECT_EQ(got.Decoded, c.decoded) << c.name << ": " << got.Note;
    EXPECT_EQ(got.Whole, c.decoded && got.Note.find(';') == std::string::npos) << c.name;
    if (c.bytes.empty() && c.decoded) {
      // A cut stream: a prefix of the content, said at the end of the note.
      EXPECT_EQ(json.substr(0, got.Bytes.size()), got.Bytes) << c.name;
      EXPECT_TRUE(got.Note.ends_with(c.note)) << c.name << ": " << got.Note;
    } else {
      EXPECT_EQ(got.Bytes, c.bytes) << c.name;
      EXPECT_EQ(got.Note, c.note) << c.name;
    }
  }
}

// Small bodies that stand for huge ones stop at the limit in every coding and layering (an
// unbounded decoder would take minutes and gigabytes here).
TEST(DecodeContent, BombsStopAtTheLimitAndSaySo) {
  const std::string zeros(64 * 1024 * 1024, '\0');
  const std::string gz = testing::Gzip(zeros);
  struct Case {
    const char* name;
    std::vector<std::string> encodings;
    std::string body;
    std::size_t limit;
  };
  const Case cases[] = {
      {"gzip", {"gzip"}, gz, kLimit},
      {"deflate", {"deflate"}, testing::Deflate(zeros, MAX_WBITS), kLimit},
      {"br", {"br"}, brotli(zeros), kLimit},
      {"gzip twice", {"gzip", "gzip"}, testing::Gzip(gz), kLimit},
      {"8 GiB of zeros in 378 bytes, gzip three times",
       {"gzip, gzip, gzip"},
       std::string(testing::kGzipBomb.begin(), testing::kGzipBomb.end()),
       kLimit},
      {"a limit past the cap is the cap", {"gzip"}, gz, std::numeric_limits<std::size_t>::max()},
  };
  for (const Case& c : cases) {
    const auto got = DecodeContent(c.encodings, c.body, false, c.limit);
    const std::size_t limit = std::min(c.limit, kDecodedCap);
    EXPECT_TRUE(got.Decoded) << c.name;
    EXPECT_EQ(got.Bytes, std::string(limit, '\0')) << c.name;
    EXPECT_TRUE(got.Note.ends_with(limit == kLimit ? "; decoding stopped at 2,097,152 bytes"
                                                   : "; decoding stopped at 16,777,216 bytes"))
        << c.name << ": " << got.Note;
  }
  const std::vector<std::string> layers{"gzip, gzip, gzip"};
  const std::string bomb(testing::kGzipBomb.begin(), testing::kGzipBomb.end());
  EXPECT_EQ(DecodeContent(layers, bomb, false, kLimit).Note,
            "gzip, gzip, gzip, 378 -> 2,097,152 bytes; decoding stopped at 2,097,152 bytes");
}

// A body exactly at the limit is whole; one byte more is stopped.
TEST(DecodeContent, TheLimitIsExact) {
  const std::string text(100'000, 'x');
  const std::vector<std::string> gzip{"gzip"};
  const auto at = DecodeContent(gzip, testing::Gzip(text), false, text.size());
  EXPECT_EQ(at.Bytes, text);
  EXPECT_EQ(at.Note.find("stopped"), std::string::npos) << at.Note;
  const auto over = DecodeContent(gzip, testing::Gzip(text), false, text.size() - 1);
  EXPECT_EQ(over.Bytes, text.substr(0, text.size() - 1));
  EXPECT_TRUE(over.Note.ends_with("; decoding stopped at 99,999 bytes")) << over.Note;
}

}  // namespace
}  // namespace kelvo::proto
