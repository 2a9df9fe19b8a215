// URL query and form-body parsing with the platform's rules: "a=1&b=2&a=3" gives a -> [1, 3],
// b -> [2]. The inspector shows query parameters and form fields this way, and the replay route
// reads its "txnid" field from them.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace kelvo::views::web {

// Names in ascending byte order, each with its values in the order they came.
using Values = std::map<std::string, std::vector<std::string>>;

struct ParsedQuery {
  Values values;  // every field that parsed, also those after a field that failed
  // The first failure: `invalid URL escape "%zz"` or "invalid semicolon separator in query".
  util::MaybeError error;
};

// Splits `query` at '&'; each piece is "name=value" or "name" (value empty). '+' stands for a
// blank and %XX for a byte. A piece that fails is left out and parsing goes on.
ParsedQuery ParseQuery(std::string_view query);

// Decodes one name or value of a query. Errors as above.
std::expected<std::string, util::Error> QueryUnescape(std::string_view text);

// The first value of `name`, or "" when there is none.
std::string FirstValue(const Values& values, const std::string& name);

}  // namespace kelvo::views::web
