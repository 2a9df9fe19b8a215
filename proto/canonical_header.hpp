// Header names as HTTP/1.1 messages carry them: tokens, kept in canonical form ("Content-Type")
// so that a name can be looked up whatever case the sender wrote it in.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::proto {

// Whether `name` is a token, the only form a header name may take (not empty; letters, digits
// and !#$%&'*+-.^_`|~).
bool IsHeaderToken(std::string_view name);

// The first letter and every letter after a '-' in upper case, the others in lower case:
// "x-forwarded-for" -> "X-Forwarded-For". A name that is not a token is returned as it is, so
// that an odd name is never merged with a real one.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kelvo::proto
