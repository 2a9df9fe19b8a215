#include "client/views/term/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client/views/term/memory_cells.hpp"

namespace kelvo::views::term {
namespace {

using testing::MemoryCells;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(TruncatePath, KeepsAtMost25CharactersAndAtMost25Bytes) {
  const std::string euro = "€";       // 3 bytes
  const std::string e = "é";          // 2 bytes
  const std::string grin = "\U0001F600";  // 4 bytes
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short ASCII", "/index.html", "/index.html"},
      {"25 ASCII characters", repeat("a", 25), repeat("a", 25)},
      {"26 ASCII characters", repeat("b", 26), repeat("b", 25)},
      {"30 ASCII characters", "/a/path/that/is/thirty/chars12", "/a/path/that/is/thirty/ch"},
      {"twenty 3-byte characters: 8 fit into 24 bytes", repeat(euro, 20), repeat(euro, 8)},
      {"a slash and 3-byte characters filling 25 bytes", "/" + repeat(euro, 20),
       "/" + repeat(euro, 8)},
      {"thirty 2-byte characters: cut to 25, then 12 fit", repeat(e, 30), repeat(e, 12)},
      {"25 bytes in 13 characters stay whole", repeat(e, 12) + "a", repeat(e, 12) + "a"},
      {"24 ASCII and one 3-byte character: the last does not fit", repeat("c", 24) + euro,
       repeat("c", 24)},
      {"cut at 25 characters that are then 25 bytes", repeat("d", 24) + "/" + e,
       repeat("d", 24) + "/"},
      {"4-byte characters: 6 fit", repeat(grin, 7), repeat(grin, 6)},
      {"an invalid byte in a short path stays as it is", "/a\xff", "/a\xff"},
      {"an invalid byte ends what is taken", "ab\xff" + repeat(euro, 10), "ab"},
      {"an invalid first byte leaves nothing", "\xff" + repeat(euro, 10), ""},
      {"invalid bytes past 25 characters become U+FFFD, 8 of which fit", repeat("\xff", 30),
       repeat(fffd, 8)},
      {"a real U+FFFD is valid and is taken", "x" + repeat(fffd, 10), "x" + repeat(fffd, 8)},
      {"a truncated sequence counts byte by byte", repeat("a", 24) + "\xE2\x82" + "z",
       repeat("a", 24)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncatePath(c.path), c.want) << c.name;
    EXPECT_LE(truncatePath(c.path).size(), 25U) << c.name;
  }
}

std::shared_ptr<proto::HttpTxn> txn(std::string method, std::string path,
                                    std::string status = "") {
  auto request = std::make_shared<proto::HttpRequest>();
  request->Request.method = std::move(method);
  request->Request.url.path = std::move(path);
  auto t = std::make_shared<proto::HttpTxn>();
  t->Req = std::move(request);
  if (!status.empty()) {
    auto response = std::make_shared<proto::HttpResponse>();
    response->Response.status = std::move(status);
    t->SetResp(std::move(response));
  }
  return t;
}

TEST(RenderRequests, DrawsTitleAndOneRowPerTransactionWithTheStatusAtColumn40) {
  MemoryCells cells(80, 20);
  area a;
  a.x = 2;
  a.y = 1;
  a.w = 70;
  a.h = 15;
  const std::vector<std::shared_ptr<proto::HttpTxn>> list = {
      txn("GET", "/not-found", "404 Not Found"), txn("POST", "/moved", "302 Found"),
      txn("PUT", "/" + repeat("x", 40), "503 Service Unavailable"), txn("GET", "/ok", "200 OK"),
      txn("DELETE", "/pending"), txn("GET", "/odd", "101 Switching Protocols")};
  renderRequests(a, cells, list);

  EXPECT_EQ(cells.Text(1), "  HTTP Requests");
  EXPECT_EQ(cells.Text(2), "  -------------");
  EXPECT_EQ(cells.Text(3), "");
  const auto row = [](std::string left, std::string status) {
    left.resize(40, ' ');
    return "  " + left + status;
  };
  EXPECT_EQ(cells.Text(4), row("GET /not-found", "404 Not Found"));
  EXPECT_EQ(cells.Text(5), row("POST /moved", "302 Found"));
  EXPECT_EQ(cells.Text(6), row("PUT /" + repeat("x", 24), "503 Service Unavailable"));
  EXPECT_EQ(cells.Text(7), row("GET /ok", "200 OK"));
  EXPECT_EQ(cells.Text(8), "  DELETE /pending");
  EXPECT_EQ(cells.Text(9), row("GET /odd", "101 Switching Protocols"));
  EXPECT_EQ(a.h, 9);

  const Attribute colours[] = {kYellow, kCyan, kRed, kWhite, kWhite, kWhite};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(cells.at(2, 4 + i).fg, kWhite) << i;
    if (i != 4) {
      EXPECT_EQ(cells.at(42, 4 + i).fg, colours[i]) << i;
    }
  }
}

TEST(RenderRequests, ClearsWhatThePreviousDrawingLeftAndWithNoRequestsDrawsOnlyTheTitle) {
  MemoryCells cells(80, 20);
  area a;
  a.w = 70;
  a.h = 15;
  const std::vector<std::shared_ptr<proto::HttpTxn>> two = {txn("GET", "/a", "200 OK"),
                                                            txn("GET", "/b", "200 OK")};
  renderRequests(a, cells, two);
  renderRequests(a, cells, {});
  EXPECT_EQ(a.h, 2);
  EXPECT_EQ(cells.Text(0), "HTTP Requests");
  EXPECT_EQ(cells.Text(3), "");
  EXPECT_EQ(cells.Text(4), "");
}

}  // namespace
}  // namespace kelvo::views::term
