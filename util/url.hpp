// URL parsing with the rules and error texts of the Go platform's URL parser, reduced to what the
// client needs (proxy URLs: scheme, user information, host and port; request targets).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvo::util {

struct Url {
  std::string scheme;  // lower case; empty when the text has none
  // What follows "scheme:" when no '/' comes next, e.g. "3128" in "localhost:3128".
  std::string opaque;
  std::string user;           // percent-decoded
  std::string password;       // percent-decoded
  bool hasUser = false;      // the text carries user information (even an empty one, as in "//@h")
  bool hasPassword = false;  // the user information holds a ':'
  std::string host;           // host[:port], decoded, brackets of an IPv6 literal kept
  std::string path;           // percent-decoded
  std::string rawQuery;      // after the first '?', as written
  std::string fragment;       // after the first '#', percent-decoded

  // The host without port and without brackets.
  std::string Hostname() const;
  // The numeric port after the host, or "" when there is none.
  std::string Port() const;
  // The user information escaped again for use in a URL or a credential: "user" or "user:password".
  std::string EscapedUserinfo() const;
};

// Decodes every %XX escape of `text` (and, with `plusIsSpace`, each '+' into a blank, as in a
// query). None when an escape is cut short or not hexadecimal; `badAt` then tells where it starts.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace = false,
                                         std::size_t* badAt = nullptr);

// Parses `raw` as an absolute URL or a relative reference. Errors read "parse <url>: <reason>",
// where <url> is `raw` without its fragment (with it, for a bad escape in the fragment).
std::expected<Url, Error> ParseUrl(std::string_view raw);

// `raw` (a URL that may not parse) with the password of its user information replaced by
// "xxxxx": "http://u:xxxxx@host". Without a password it comes back unchanged.
std::string RedactPassword(std::string_view raw);

// ParseUrl's error for `raw` with the URL in it redacted as by RedactPassword, fit to be shown or
// logged: a proxy URL carries the proxy's password.
Error RedactParseError(std::string_view raw, const Error& error);

// Parses the target of a request line: an absolute URL, a path ("//a/b" stays a path) or "*".
// Nothing is taken for a fragment: a '#' is part of the path or query as written.
std::expected<Url, Error> ParseRequestUri(std::string_view raw);

}  // namespace kelvo::util
