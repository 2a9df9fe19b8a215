/*
 * Splits a query string or form body into fields and decodes their names and values. ParseQuery
 * takes one piece at a time and hands both halves to QueryUnescape; a failure is noted and skips
 * only that piece, so a result can hold both values and an error.
 */
#include "client/views/web/query.hpp"

#include "util/format.hpp"
#include "util/url.hpp"

namespace kelvo::views::web {

std::expected<std::string, util::Error> QueryUnescape(std::string_view text) {
  std::size_t bad = 0;
  if (auto decoded = util::PercentDecode(text, true, &bad)) return std::move(*decoded);
  // The error names the escape as written, at most its three bytes.
  return std::unexpected(util::Errorf("invalid URL escape %s", util::Quote(text.substr(bad, 3))));
}

// "a=1&b=%zz&a=3" gives a -> [1, 3] and the error for "%zz"; b is missing altogether. Callers that
// need the whole query to be sound have to look at the error as well.
ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery parsed;
  auto fail = [&](util::Error error) {
    // Later failures are dropped, so the error reported is the leftmost one.
    if (!parsed.error) parsed.error = std::move(error);
  };
  while (!query.empty()) {
    std::string_view piece = query;
    if (const auto amp = query.find('&'); amp != std::string_view::npos) {
      piece = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    // A ';' once separated fields too; it is refused now, as servers disagree on its meaning.
    if (piece.find(';') != std::string_view::npos) {
      fail(util::Error("invalid semicolon separator in query"));
      continue;
    }
    if (piece.empty()) continue;
    std::string_view name = piece, value;
    // Only the first '=' splits, so "a=b=c" is a with the value "b=c".
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    auto decodedName = QueryUnescape(name);
    if (!decodedName) {
      fail(decodedName.error());
      continue;
    }
    auto decodedValue = QueryUnescape(value);
    if (!decodedValue) {
      fail(decodedValue.error());
      continue;
    }
    parsed.values[std::move(*decodedName)].push_back(std::move(*decodedValue));
  }
  return parsed;
}

std::string FirstValue(const Values& values, const std::string& name) {
  const auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace kelvo::views::web
