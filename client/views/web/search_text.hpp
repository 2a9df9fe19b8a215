// The text the inspector's full-text search looks in, so that a word in a compressed body is
// found like one in a plain body, without opening the row first.
#pragma once

#include <string>

#include "client/views/web/serialized.hpp"

namespace kelvo::views::web {

// A body's content to search: the decoded content where a coding was undone, the bytes as
// captured where no coding applied, and "" for a body whose coding could not be undone (its
// bytes are no text).
std::string BodySearchText(const SerializedBody& body);

// The request's and the response's headers ("Name: v1, v2", one a line) and bodies, joined
// with line feeds and in ASCII lower case, for a case-blind search of lower-cased words.
std::string SearchText(const SerializedTxn& txn);

}  // namespace kelvo::views::web
