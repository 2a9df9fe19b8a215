// The inspector page's template: HTML with actions between "{%" and "%}" (the page's own double
// braces belong to its script library and stay as they are). Four actions exist: "." is the
// value the page is rendered with, "site" and "siteUrl" the product's web site (a build
// setting), by name and as a link, and "nonce" the nonce of the page's inline scripts.
//
// Each action is escaped for the place it stands in, found when the template is parsed: inside a
// <script> element as a JavaScript string literal (so nothing in the value can end the script or
// the literal), inside a tag as a quoted attribute value (URL attributes take only http and
// https links), elsewhere as HTML text. A place the template cannot escape for safely (a comment,
// a style element, an unquoted attribute) is a parse error.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kelvo::views::web {

class PageTemplate {
 public:
  // Errors read "template: NAME:LINE: reason".
  static std::expected<PageTemplate, util::Error> Parse(std::string_view name,
                                                        std::string_view text);

  std::string Render(std::string_view value, std::string_view nonce = {}) const;

 private:
  enum class Context { kText, kAttr, kUrlAttr, kScript };
  enum class Action { kValue, kSite, kSiteUrl, kNonce };
  struct Piece {
    std::string text;  // written as it stands, before the action
    bool hasAction = false;
    Action action = Action::kValue;
    Context context = Context::kText;
  };

  std::vector<Piece> pieces_;
};

// "&", "<", ">", '"' and "'" as character references.
std::string HtmlEscape(std::string_view text);

// `text` as a double-quoted JavaScript string literal that is also safe inside a <script>
// element: quotes, backslashes and control characters escaped, and "<", ">", "&", U+2028 and
// U+2029 as \u escapes.
std::string JsStringLiteral(std::string_view text);

}  // namespace kelvo::views::web
