/*
 * Feeds the heads of proxy answers to ProxyResponse line by line, without line ends, and compares
 * status code, status text and error with a table. Feed stops at the first refused line, so a
 * rejected head needs no empty line at its end, while an accepted one must have it to be done.
 */
#include "conn/proxy_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::conn {
namespace {

struct Outcome {
  int code = 0;
  std::string status;
  std::string error;  // empty: the whole head was accepted
};

Outcome Feed(const std::vector<std::string>& lines) {
  ProxyResponse response;
  for (const auto& line : lines) {
    // Code and status are reported as 0 and empty here without asking the parser, so the table
    // says nothing about what it holds after an error.
    if (auto err = response.Line(line)) return Outcome{0, "", err->Message()};
  }
  EXPECT_TRUE(response.Done());
  return Outcome{response.StatusCode(), response.Status(), ""};
}

// The status keeps the code and the reason but drops the version and extra blanks, and is plain
// "200" without a reason. A line that starts with a blank continues a header, so it passes after
// "X-A: 1" but fails right after the status line.
TEST(ProxyResponse, Heads) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    Outcome want;
  } cases[] = {
      {"established",
       {"HTTP/1.1 200 Connection established", ""},
       {200, "200 Connection established", ""}},
      {"HTTP/1.0 with headers",
       {"HTTP/1.0 200 OK", "Proxy-Agent: test", "Via: 1.1 proxy", ""},
       {200, "200 OK", ""}},
      {"no reason", {"HTTP/1.1 200", ""}, {200, "200", ""}},
      {"extra blanks before the code",
       {"HTTP/1.1   407 Proxy Authentication Required", ""},
       {407, "407 Proxy Authentication Required", ""}},
      {"continued header",
       {"HTTP/1.1 502 Bad Gateway", "X-A: 1", "  more", ""},
       {502, "502 Bad Gateway", ""}},
      {"no space", {"garbage"}, {0, "", R"(malformed HTTP response "garbage")"}},
      {"empty status line", {""}, {0, "", R"(malformed HTTP response "")"}},
      {"short code", {"HTTP/1.1 20 OK"}, {0, "", R"(malformed HTTP status code "20")"}},
      {"letters in code", {"HTTP/1.1 2x0 OK"}, {0, "", R"(malformed HTTP status code "2x0")"}},
      {"bad version", {"HTTP/11 200 OK"}, {0, "", R"(malformed HTTP version "HTTP/11")"}},
      {"not HTTP", {"SIP/2.0 200 OK"}, {0, "", R"(malformed HTTP version "SIP/2.0")"}},
      {"header without colon",
       {"HTTP/1.1 200 OK", "Broken"},
       {0, "", "malformed MIME header line: Broken"}},
      {"blank in name",
       {"HTTP/1.1 200 OK", "Bad Name: x"},
       {0, "", "malformed MIME header line: Bad Name: x"}},
      {"continuation first",
       {"HTTP/1.1 200 OK", " lead"},
       {0, "", "malformed MIME header initial line:  lead"}},
  };
  for (const auto& c : cases) {
    const Outcome got = Feed(c.lines);
    EXPECT_EQ(got.error, c.want.error) << c.name;
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.status, c.want.status) << c.name;
  }
}

}  // namespace
}  // namespace kelvo::conn
