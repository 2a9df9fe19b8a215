#include "client/views/web/page_template.hpp"

#include <algorithm>
#include <cctype>

#include "kelvo/build_settings.hpp"
#include "util/format.hpp"
#include "util/json_writer.hpp"
#include "util/strings.hpp"

namespace kelvo::views::web {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Lines count from 1: a position before the first line break gives 1, and one just after the
// second gives 3.
int lineAt(std::string_view text, std::size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n'));
}

std::size_t lastOf(std::string_view haystack, std::string_view needle) {
  const auto at = haystack.rfind(needle);
  return at;
}

bool after(std::size_t a, std::size_t b) {
  // Whether position a (npos: absent) comes after position b (npos: absent).
  if (a == std::string_view::npos) return false;
  // With b absent, a present a counts as later: an opener at 40 with no closer is still open, as
  // it is with a closer at 12, but not with one at 55.
  return b == std::string_view::npos || a > b;
}

std::string siteUrl() {
  const std::string_view site = settings::kWebSite;
  if (site.find("://") != std::string_view::npos) return std::string(site);
  return "http://" + std::string(site);
}

bool safeUrl(std::string_view url) {
  const std::string l = lower(url);
  return l.starts_with("http://") || l.starts_with("https://");
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string JsStringLiteral(std::string_view text) {
  std::string out;
  util::JsonWriter::AppendString(out, text);
  return out;
}

std::expected<PageTemplate, util::Error> PageTemplate::Parse(std::string_view name,
                                                             std::string_view text) {
  auto fail = [&](std::size_t pos, std::string_view reason) {
    return std::unexpected(util::Errorf("template: %s:%d: %s", name, lineAt(text, pos), reason));
  };
  PageTemplate t;
  std::size_t pos = 0;
  for (;;) {
    const auto open = text.find("{%", pos);
    Piece piece;
    piece.text = std::string(text.substr(pos, open == std::string_view::npos ? text.npos : open - pos));
    if (open == std::string_view::npos) {
      t.pieces_.push_back(std::move(piece));
      return t;
    }
    const auto close = text.find("%}", open + 2);
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    const std::string_view action =
        util::TrimSpace(text.substr(open + 2, close - open - 2), util::kLineSpace);
    if (action == ".") {
      piece.action = Action::kValue;
    } else if (action == "site") {
      piece.action = Action::kSite;
    } else if (action == "siteUrl") {
      piece.action = Action::kSiteUrl;
    } else if (action == "nonce") {
      piece.action = Action::kNonce;
    } else if (action.empty()) {
      return fail(open, "missing value for command");
    } else {
      return fail(open, util::Sprintf("function %q not defined", action));
    }
    piece.hasAction = true;

    // Where the action stands, judged by the markup before it.
    const std::string before = lower(text.substr(0, open));
    if (after(lastOf(before, "<!--"), lastOf(before, "-->"))) {
      return fail(open, "action inside an HTML comment");
    }
    if (after(lastOf(before, "<style"), lastOf(before, "</style"))) {
      return fail(open, "action inside a style element");
    }
    const auto tagOpen = lastOf(before, "<");
    const bool inTag = after(tagOpen, lastOf(before, ">"));
    if (after(lastOf(before, "<script"), lastOf(before, "</script")) &&
        !(inTag && before.compare(tagOpen, 7, "<script") == 0)) {
      piece.context = Context::kScript;
    } else if (inTag) {
      // Only a whole, quoted attribute value: name="{% ... %}".
      const std::string_view tag = std::string_view(before).substr(tagOpen);
      if (tag.size() < 2 || (tag.back() != '"' && tag.back() != '\'') || tag[tag.size() - 2] != '=') {
        return fail(open, "action is not a whole quoted attribute value");
      }
      const std::string_view head = tag.substr(0, tag.size() - 2);
      const auto nameStart = head.find_last_of(" \t\r\n") + 1;
      const std::string_view attr = head.substr(nameStart);
      piece.context = (attr == "href" || attr == "src" || attr == "action") ? Context::kUrlAttr
                                                                             : Context::kAttr;
    } else {
      piece.context = Context::kText;
    }
    t.pieces_.push_back(std::move(piece));
    pos = close + 2;
  }
}

std::string PageTemplate::Render(std::string_view value, std::string_view nonce) const {
  std::string out;
  for (const auto& piece : pieces_) {
    out += piece.text;
    if (!piece.hasAction) continue;
    std::string data;
    switch (piece.action) {
      case Action::kValue:
        data = std::string(value);
        break;
      case Action::kSite:
        data = std::string(settings::kWebSite);
        break;
      case Action::kSiteUrl:
        data = siteUrl();
        break;
      case Action::kNonce:
        data = std::string(nonce);
        break;
    }
    switch (piece.context) {
      case Context::kScript:
        out += JsStringLiteral(data);
        break;
      case Context::kUrlAttr:
        // The usual marker of a link that was refused, so that the page shows it was.
        out += safeUrl(data) ? HtmlEscape(data) : "#ZgotmplZ";
        break;
      case Context::kAttr:
      case Context::kText:
        out += HtmlEscape(data);
        break;
    }
  }
  return out;
}

}  // namespace kelvo::views::web
