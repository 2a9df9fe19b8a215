/*
 * Compares the whole 502 response with a head built around the page function's own output, then
 * searches that page for its fixed texts and for the two inserted values, both plain and
 * HTML-escaped.
 */
#include "client/bad_gateway.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvo::client::badGatewayPage;
using kelvo::client::badGatewayResponse;

TEST(BadGateway, ResponseHeadCountsThePageInBytes) {
  const std::string response = badGatewayResponse("http://demo.localhost:8080", "127.0.0.1:8000");
  const std::string page = badGatewayPage("http://demo.localhost:8080", "127.0.0.1:8000");
  // The head ends its lines with a bare \n, and the second \n of the last pair is the blank line
  // before the page.
  const std::string head = "HTTP/1.0 502 Bad Gateway\nContent-Type: text/html\nContent-Length: " +
                           std::to_string(page.size()) + "\n\n";
  EXPECT_EQ(response, head + page);
  // The page is UTF-8 with Chinese text: more bytes than characters.
  EXPECT_NE(page.find("<title>Web服务错误</title>"), std::string::npos);
  EXPECT_NE(page.find("隧道 http://demo.localhost:8080 无效"), std::string::npos);
  EXPECT_NE(page.find("无法连接到<strong>127.0.0.1:8000</strong>. 此端口尚未提供Web服务"),
            std::string::npos);
  EXPECT_NE(page.find("Powered By "), std::string::npos);
  EXPECT_EQ(page.find("%!"), std::string::npos) << "the page's own % signs survive formatting";
}

TEST(BadGateway, ValuesFromTheServerAreEscaped) {
  const std::string page = badGatewayPage("http://x/<script>alert('1')</script>", "a&b\"c");
  // This rules out a raw copy anywhere in the page; the searches below would pass with one escaped
  // copy.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("http://x/&lt;script&gt;alert(&#39;1&#39;)&lt;/script&gt;"),
            std::string::npos);
  EXPECT_NE(page.find("<strong>a&amp;b&#34;c</strong>"), std::string::npos);
}

}  // namespace
