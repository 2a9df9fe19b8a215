#include "client/assets/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "client/assets/bindata_read.hpp"

namespace assets = kelvo::assets;

namespace {

constexpr std::string_view kPage = "assets/client/page.html";

struct Expected {
  std::string_view name;
  std::int64_t modTime;
};

// Every embedded file, with the modification time it must report.
constexpr Expected kFiles[] = {
    {"assets/client/page.html", 1476022426},
    {"assets/client/static/css/bootstrap.min.css", 1447047536},
    {"assets/client/static/css/highlight.min.css", 1447047536},
    {"assets/client/static/img/glyphicons-halflings.png", 1447047536},
    {"assets/client/static/js/angular-sanitize.min.js", 1447047536},
    {"assets/client/static/js/angular.js", 1447047536},
    {"assets/client/static/js/app.js", 1447047536},
    {"assets/client/static/js/base64.js", 1447047536},
    {"assets/client/static/js/body_view.js", 1447047536},
    {"assets/client/static/js/bytes.js", 1447047536},
    {"assets/client/static/js/compare.js", 1447047536},
    {"assets/client/static/js/controllers.js", 1447047536},
    {"assets/client/static/js/cookies.js", 1447047536},
    {"assets/client/static/js/curl_command.js", 1447047536},
    {"assets/client/static/js/directives.js", 1447047536},
    {"assets/client/static/js/edited_request.js", 1447047536},
    {"assets/client/static/js/filter.js", 1447047536},
    {"assets/client/static/js/format.js", 1447047536},
    {"assets/client/static/js/har_export.js", 1447047536},
    {"assets/client/static/js/highlight.min.js", 1447047536},
    {"assets/client/static/js/jquery-3.7.1.min.js", 1447047536},
    {"assets/client/static/js/jquery.timeago.js", 1447047536},
    {"assets/client/static/js/line_diff.js", 1447047536},
    {"assets/client/static/js/page_actions.js", 1447047536},
    {"assets/client/static/js/records.js", 1447047536},
    {"assets/client/static/js/txn_service.js", 1447047536},
    {"assets/client/static/js/vkbeautify.js", 1447047536},
    {"assets/client/static/js/ws_messages.js", 1447047536},
    {"assets/client/tls/tovikroot.crt", 1463902966},
    {"assets/client/tls/snakeoilca.crt", 1463902966},
};

const assets::StoredFile& stored(std::string_view name) {
  const auto files = assets::StoredFiles();
  const auto it = std::ranges::find(files, name, &assets::StoredFile::name);
  if (it == files.end()) throw std::runtime_error("no stored file " + std::string(name));
  return *it;
}

std::string read(std::string_view name) {
  auto content = assets::Asset(name);
  return content ? *content : "error: " + content.error().Message();
}

std::vector<unsigned char> bytesOf(std::span<const unsigned char> data) {
  return {data.begin(), data.end()};
}

TEST(Asset, HoldsExactlyTheKnownFiles) {
  std::vector<std::string_view> names;
  for (const auto& file : assets::StoredFiles()) names.push_back(file.name);
  std::vector<std::string_view> want;
  for (const auto& file : kFiles) want.push_back(file.name);
  std::ranges::sort(names);
  std::ranges::sort(want);
  EXPECT_EQ(names, want);
}

TEST(Asset, EveryFileReadsBackWithItsRecordedInformation) {
  for (const auto& [name, modTime] : kFiles) {
    SCOPED_TRACE(name);
    auto content = assets::Asset(name);
    ASSERT_TRUE(content) << content.error().Message();
    auto loaded = assets::loadAsset(stored(name));
    ASSERT_TRUE(loaded) << loaded.error().Message();
    const auto& info = loaded->info;
    EXPECT_EQ(info.Name(), name);
    EXPECT_GT(info.Size(), 0);
    EXPECT_EQ(static_cast<std::int64_t>(content->size()), info.Size());
    EXPECT_EQ(loaded->bytes, *content);
    EXPECT_EQ(info.Mode(), 0666u);
    EXPECT_FALSE(info.IsDir());
    EXPECT_EQ(info.ModTime(), assets::bindataFileInfo::Time(std::chrono::seconds(modTime)));
  }
}

TEST(Asset, GivesTheDecompressedContent) {
  EXPECT_TRUE(read("assets/client/static/img/glyphicons-halflings.png").starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_NE(read("assets/client/static/js/jquery-3.7.1.min.js").find("jQuery v3.7.1"),
            std::string::npos);
}

TEST(Asset, BothCertificateNamesHoldTheSameTwoBlockBundle) {
  const std::string root = read("assets/client/tls/tovikroot.crt");
  EXPECT_EQ(root, read("assets/client/tls/snakeoilca.crt"));
  std::size_t blocks = 0;
  for (auto at = root.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = root.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 2u);
}

TEST(Asset, LooksUpTheNameWithBackslashesAsSlashesOnly) {
  const std::string page = read(kPage);
  struct Case {
    std::string_view label;
    std::string_view name;
    std::string want;
  };
  const Case cases[] = {
      {"backslashes", R"(assets\client\page.html)", page},
      {"mixed separators", R"(assets/client\page.html)", page},
      {"backslash kept in the error", R"(assets\client\nope.html)",
       R"(error: Asset assets\client\nope.html not found)"},
      {"leading slash", "/assets/client/page.html", "error: Asset /assets/client/page.html not found"},
      {"leading backslash", R"(\assets\client\page.html)",
       R"(error: Asset \assets\client\page.html not found)"},
      {"capital first letter", "Assets/client/page.html",
       "error: Asset Assets/client/page.html not found"},
      {"directory", "assets/client", "error: Asset assets/client not found"},
      {"dot segment", "assets/client/./page.html", "error: Asset assets/client/./page.html not found"},
      {"empty", "", "error: Asset  not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.name), c.want) << c.label;
}

TEST(Asset, EveryReadIsIndependent) {
  auto first = assets::Asset(kPage);
  auto second = assets::Asset(kPage);
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(first->empty());
  const std::string original = *second;
  (*first)[0] = '#';
  EXPECT_EQ(*second, original);
  EXPECT_EQ(read(kPage), original);
}

TEST(Asset, WrapsTheReadErrorOfADamagedStream) {
  const unsigned char damaged[] = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p', '!', '!', '!'};
  const assets::StoredFile table[] = {{"dir/file.txt", damaged, 11, 0}};
  const auto content = assets::assetFrom(table, R"(dir\file.txt)");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().Message(),
            R"(Asset dir\file.txt can't read by error: Read "dir/file.txt": gzip: invalid header)");
}

TEST(BindataRead, ReportsADamagedStream) {
  // A good stream to damage: header (10 bytes), deflate data, CRC-32 and length (8 bytes).
  const auto good = bytesOf(stored(kPage).gzip);
  ASSERT_GT(good.size(), 30u);
  const auto with = [&](auto change) {
    auto copy = good;
    change(copy);
    return copy;
  };
  struct Case {
    std::string_view label;
    std::vector<unsigned char> data;
    std::string reason;
  };
  const Case cases[] = {
      {"empty", {}, "EOF"},
      {"not gzip", {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't', '.', '.'}, "gzip: invalid header"},
      {"cut inside the header", with([](auto& d) { d.resize(5); }), "unexpected EOF"},
      {"cut inside the data", with([](auto& d) { d.resize(d.size() / 2); }), "unexpected EOF"},
      {"cut inside the trailer", with([](auto& d) { d.pop_back(); }), "unexpected EOF"},
      {"bad checksum", with([](auto& d) { d[d.size() - 8] ^= 0xff; }), "gzip: invalid checksum"},
      {"bad length", with([](auto& d) { d.back() ^= 0x01; }), "gzip: invalid checksum"},
      // The first block's header then reads "final, reserved type".
      {"bad block", with([](auto& d) { d[10] = 0xff; }), "flate: corrupt input (invalid block type)"},
      {"trailing garbage", with([](auto& d) { d.insert(d.end(), {'x', 'y', 'z', 'x', 'y', 'z', 'x', 'y', 'z', 'x'}); }),
       "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    const auto content = assets::bindataRead(c.data, "a \"quoted\" name");
    ASSERT_FALSE(content) << c.label;
    EXPECT_EQ(content.error().Message(), R"(Read "a \"quoted\" name": )" + c.reason) << c.label;
  }
}

TEST(BindataRead, JoinsMembersThatFollowEachOther) {
  const auto once = bytesOf(stored(kPage).gzip);
  auto twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  const auto content = assets::bindataRead(twice, "twice");
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(*content, read(kPage) + read(kPage));
}

}  // namespace
