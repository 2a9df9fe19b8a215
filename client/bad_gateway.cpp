/*
 * Builds the error reply as one string, from the inside out: the two addresses are escaped, put
 * into an HTML template, and the finished page is wrapped in a status line and headers. Nothing is
 * kept between calls.
 */
#include "client/bad_gateway.hpp"

#include "kelvo/build_settings.hpp"
#include "util/format.hpp"

namespace kelvo::client {

// Works in a single pass, so the ampersands it writes are not escaped again: "a<b" becomes
// "a&lt;b". Bytes of multi-byte UTF-8 characters match none of the cases and pass unchanged.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string badGatewayPage(std::string_view publicUrl, std::string_view localAddr) {
  // This is a format string: a literal percent sign must be doubled, and the three %s take their
  // values in argument order.
  constexpr std::string_view page =
      "<!DOCTYPE html>\n"
      "<html>\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Web服务错误</title>\n"
      "<style>\n"
      "html, body { height: 100%%; margin: 0; }\n"
      "body { display: flex; align-items: center; justify-content: center;"
      " font-family: \"Microsoft YaHei\", Arial, Helvetica, sans-serif; }\n"
      ".box { background: #f2dede; color: #a94442; border: 1px solid #ebccd1; padding: 30px;"
      " font-size: 18px; }\n"
      ".footer { text-align: right; color: #000; margin-top: 30px; }\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"box\">\n"
      "隧道 %s 无效<br>\n"
      "无法连接到<strong>%s</strong>. 此端口尚未提供Web服务\n"
      "<div class=\"footer\">Powered By %s</div>\n"
      "</div>\n"
      "</body>\n"
      "</html>\n";
  return util::Sprintf(page, htmlEscape(publicUrl), htmlEscape(localAddr),
                       htmlEscape(settings::kWebSite));
}

std::string badGatewayResponse(std::string_view publicUrl, std::string_view localAddr) {
  const std::string page = badGatewayPage(publicUrl, localAddr);
  // The length counts the bytes of the formatted page, so the page has to be complete before the
  // headers are written.
  return util::Sprintf("HTTP/1.0 502 Bad Gateway\nContent-Type: text/html\nContent-Length: %d\n\n%s",
                       page.size(), page);
}

}  // namespace kelvo::client
