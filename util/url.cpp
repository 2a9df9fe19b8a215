#include "util/url.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "util/format.hpp"
#include "util/percent_escape.hpp"

namespace kelvo::util {

namespace {

// A parse step fails with a bare reason; ParseUrl puts "parse <url>: " in front.
template <class T>
using Parsed = std::expected<T, std::string>;

// Which part of the URL a text comes from: each allows other characters and escapes.
enum class Part { kHost, kZone, kUserinfo, kPath, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// ASCII characters a host may hold as they are: unreserved, sub-delims, the ':' of the port, the
// brackets of an IPv6 literal, and '<', '>', '"', which could not be escaped either.
bool allowedInHost(unsigned char c) {
  return isAlnum(c) || std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
                           std::string_view::npos;
}

// Characters user information may carry before decoding: unreserved, sub-delims and ':', '%' of
// an escape (checked when decoding), and '@' (only the last '@' ends the user information).
bool validUserinfo(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!isAlnum(u) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool hasControlByte(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

Parsed<std::string> escapeError(std::string_view escape) {
  return std::unexpected(Sprintf("invalid URL escape %q", escape));
}

// Decodes %XX escapes after checking them, and the characters of a host, the way `part` allows.
Parsed<std::string> unescape(std::string_view s, Part part) {
  const bool inHost = part == Part::kHost || part == Part::kZone;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c != '%') {
      if (inHost && static_cast<unsigned char>(c) < 0x80 &&
          !allowedInHost(static_cast<unsigned char>(c))) {
        return std::unexpected(Sprintf("invalid character %q in host name", s.substr(i, 1)));
      }
      out += c;
      ++i;
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return escapeError(s.substr(i, 3));
    }
    const std::string_view escape = s.substr(i, 3);
    const auto byte = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
    // A host may escape only non-ASCII bytes, and the '%' that introduces an IPv6 zone; a zone may
    // escape a blank too, but nothing it could not hold unescaped.
    if (part == Part::kHost && byte < 0x80 && escape != "%25") return escapeError(escape);
    if (part == Part::kZone && escape != "%25" && byte != ' ' &&
        (byte >= 0x80 || !allowedInHost(byte))) {
      return escapeError(escape);
    }
    out += static_cast<char>(byte);
    i += 3;
  }
  return out;
}

// An empty port, or ':' followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// A scheme is a letter followed by letters, digits, '+', '-' or '.', ended by ':'. Any other
// character first means the text has no scheme at all.
Parsed<SchemeSplit> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return SchemeSplit{{}, raw};
}

// host[:port] or [literal][:port] without user information, decoded.
Parsed<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected(Sprintf("invalid port %q after host", colonPort));
    }
    // "%25" starts an IPv6 zone, which has escaping rules of its own.
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto before = unescape(host.substr(0, zone), Part::kHost);
      if (!before) return before;
      auto zoneText = unescape(host.substr(zone, close - zone), Part::kZone);
      if (!zoneText) return zoneText;
      auto after = unescape(host.substr(close), Part::kHost);
      if (!after) return after;
      return *before + *zoneText + *after;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return std::unexpected(Sprintf("invalid port %q after host", colonPort));
    }
  }
  return unescape(host, Part::kHost);
}

// user[:password]@host[:port]; the host is checked before the user information.
Parsed<std::monostate> parseAuthority(std::string_view authority, Url& url) {
  const auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(std::move(host.error()));
  url.host = std::move(*host);
  if (at == std::string_view::npos) return std::monostate{};

  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return std::unexpected("net/url: invalid userinfo");
  const auto colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), Part::kUserinfo);
  if (!user) return std::unexpected(std::move(user.error()));
  url.user = std::move(*user);
  url.hasUser = true;
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::kUserinfo);
    if (!password) return std::unexpected(std::move(password.error()));
    url.password = std::move(*password);
    url.hasPassword = true;
  }
  return std::monostate{};
}

// Everything but the fragment. A request target (`viaRequest`) is an absolute URL or a path:
// "//a/b" there is a path, not an authority.
Parsed<Url> parse(std::string_view raw, bool viaRequest) {
  if (hasControlByte(raw)) return std::unexpected("net/url: invalid control character in URL");
  if (viaRequest && raw.empty()) return std::unexpected("empty url");
  Url url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  auto split = splitScheme(raw);
  if (!split) return std::unexpected(std::move(split.error()));
  for (const char c : split->scheme) {
    url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = split->rest;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    // "scheme:rest" without a slash is opaque and taken as it is.
    if (!url.scheme.empty()) {
      url.opaque = rest;
      return url;
    }
    if (viaRequest) return std::unexpected("invalid URI for request");
    // Without a scheme, a colon in the first segment would read like a malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto done = parseAuthority(authority, url); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  auto path = unescape(rest, Part::kPath);
  if (!path) return std::unexpected(std::move(path.error()));
  url.path = std::move(*path);
  return url;
}

std::unexpected<Error> parseError(std::string_view url, std::string_view reason) {
  std::string message = "parse ";
  message.append(url).append(": ").append(reason);
  return std::unexpected(Error(std::move(message)));
}

std::pair<std::string_view, std::string_view> splitUrlHost(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string Url::Hostname() const { return std::string(splitUrlHost(host).first); }

std::string Url::Port() const { return std::string(splitUrlHost(host).second); }

std::string RedactPassword(std::string_view raw) {
  // Found by the text alone, as the URL may not parse: the user information follows "//" and
  // ends at the last '@'. A password holding an unescaped '/', '?' or '#' is a typing slip that
  // must stay hidden all the same, so the search does not stop at those; at worst a '@' in a
  // path hides a little more than the password.
  const auto slashes = raw.find("//");
  if (slashes == std::string_view::npos) return std::string(raw);
  const std::size_t start = slashes + 2;
  const auto at = raw.substr(start).rfind('@');
  if (at == std::string_view::npos) return std::string(raw);
  const auto colon = raw.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  std::string redacted(raw.substr(0, start + colon + 1));
  redacted += "xxxxx";
  redacted += raw.substr(start + at);
  return redacted;
}

namespace {

// `reason` with each double-quoted part that `shown` does not hold replaced by "xxxxx": the parser
// quotes pieces of the text it refused ("invalid port \":Pa55\" after host"), and a password
// with a stray '/' or '#' in it is such a piece.
std::string redactQuoted(std::string_view reason, std::string_view shown) {
  std::string out;
  for (;;) {
    const auto open = reason.find('"');
    if (open == std::string_view::npos) break;
    auto close = open + 1;
    while (close < reason.size() && reason[close] != '"') close += reason[close] == '\\' ? 2 : 1;
    if (close >= reason.size()) break;
    const std::string_view quoted = reason.substr(open + 1, close - open - 1);
    out += reason.substr(0, open + 1);
    out += shown.find(quoted) == std::string_view::npos ? std::string_view("xxxxx") : quoted;
    out += '"';
    reason.remove_prefix(close + 1);
  }
  out += reason;
  return out;
}

}  // namespace

Error RedactParseError(std::string_view raw, const Error& error) {
  const std::string redactedRaw = RedactPassword(raw);
  if (redactedRaw == raw) return error;  // no password to hide
  const std::string_view message = error.Message();
  for (const std::string_view url : {raw.substr(0, raw.find('#')), raw}) {
    const std::string prefix = "parse " + std::string(url) + ": ";
    if (!message.starts_with(prefix)) continue;
    // The URL as the error names it, unless the cut at '#' fell inside the password.
    std::string shown = RedactPassword(url);
    if (shown == url) shown = redactedRaw;
    const std::string reason = redactQuoted(message.substr(prefix.size()), shown);
    return Error("parse " + shown + ": " + reason);
  }
  return Error("the proxy URL does not parse");  // not in ParseUrl's form: say nothing of it
}

std::string Url::EscapedUserinfo() const {
  std::string out;
  AppendPercentEscaped(out, user, kUserinfoKeep);
  if (hasPassword) {
    out += ':';
    AppendPercentEscaped(out, password, kUserinfoKeep);
  }
  return out;
}

std::expected<Url, Error> ParseUrl(std::string_view raw) {
  const auto hash = raw.find('#');
  const std::string_view withoutFragment = raw.substr(0, hash);
  auto url = parse(withoutFragment, false);
  if (!url) return parseError(withoutFragment, url.error());
  if (hash != std::string_view::npos) {
    auto fragment = unescape(raw.substr(hash + 1), Part::kFragment);
    if (!fragment) return parseError(raw, fragment.error());
    url->fragment = std::move(*fragment);
  }
  return std::move(*url);
}

std::expected<Url, Error> ParseRequestUri(std::string_view raw) {
  auto url = parse(raw, true);
  if (!url) return parseError(raw, url.error());
  return std::move(*url);
}

std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace,
                                         std::size_t* badAt) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) {
        if (badAt) *badAt = i;
        return std::nullopt;
      }
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  return out;
}

}  // namespace kelvo::util
