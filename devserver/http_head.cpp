/*
 * Finds the end of an HTTP/1.x request head in the bytes read so far and takes the Host value out
 * of it. ParseRequestHead looks for the blank line first, and only with a complete head does it
 * check the request line and walk the header lines. Nothing is remembered between calls, so the
 * caller passes the data from its start again once more has arrived.
 */
#include "devserver/http_head.hpp"

#include <algorithm>
#include <cctype>

#include "util/strings.hpp"

namespace kelvo::devserver {

namespace {

// Splits off the next line (without its CR LF or LF).
std::string_view nextLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// "METHOD target HTTP/x.y"
bool validRequestLine(std::string_view line) {
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last == first || last + 1 >= line.size()) {
    return false;
  }
  return line.substr(last + 1).starts_with("HTTP/");
}

// Where the head ends: just past the first empty line.
std::optional<std::size_t> headEnd(std::string_view data) {
  // In "GET / HTTP/1.1\r\n\r\n" the first line feed is at 15 and CR LF follows, so the head takes
  // 15 + 3 = 18 bytes.
  for (std::size_t at = data.find('\n'); at != std::string_view::npos;
       at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<RequestHead>, util::Error> ParseRequestHead(std::string_view data) {
  const auto end = headEnd(data);
  if (!end) {
    if (data.size() >= kMaxRequestHead)
      return std::unexpected(util::Error("request head too large"));
    return std::nullopt;
  }
  // The bytes that bring the blank line may also overshoot the limit, so a complete head is
  // measured too.
  if (*end > kMaxRequestHead) return std::unexpected(util::Error("request head too large"));

  std::string_view rest = data.substr(0, *end);
  if (!validRequestLine(nextLine(rest))) return std::unexpected(util::Error("bad request line"));
  std::optional<std::string> host;
  for (std::string_view line = nextLine(rest); !line.empty(); line = nextLine(rest)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected(util::Error("bad header line"));
    }
    const std::string_view name = util::TrimSpace(line.substr(0, colon), util::kHttpSpace);
    // The first Host line wins; its value is copied, as `data` belongs to the caller.
    if (!host && util::EqualFold(name, "host")) {
      host = std::string(util::TrimSpace(line.substr(colon + 1), util::kHttpSpace));
    }
  }
  if (!host || host->empty()) return std::unexpected(util::Error("no Host header"));
  return RequestHead{*end, std::move(*host)};
}

std::string HostName(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    // In "[::1]:80" the bracket closes at 4, which leaves 3 characters from index 1: "::1".
    name = name.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  std::string lower(name);
  // std::tolower is undefined for negative values, hence the unsigned char.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace kelvo::devserver
