#include "proto/lenient_head.hpp"

#include <algorithm>

#include "proto/canonical_header.hpp"
#include "util/strings.hpp"

namespace kelvo::proto {
namespace {

bool isCtl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isTokenChar(char c) { return IsHeaderToken(std::string_view(&c, 1)); }

// "HTTP/1.1": the only versions whose framing the strict parser can work out.
bool isVersion(std::string_view v) {
  return v.size() == 8 && v.starts_with("HTTP/") && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]);
}

template <class Keep>
std::string replaced(std::string_view text, char by, Keep keep) {
  std::string out(text);
  std::ranges::replace_if(out, [&](char c) { return !keep(c); }, by);
  return out;
}

std::vector<std::string_view> lines(std::string_view head) {
  std::vector<std::string_view> out;
  while (!head.empty()) {
    const std::size_t lf = std::min(head.find('\n'), head.size());
    std::string_view line = head.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    head.remove_prefix(std::min(lf + 1, head.size()));
  }
  // The blank line that ends the head.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Method, target and version; the tidied start line, or empty when it cannot be framed.
std::string requestLine(std::string_view line, LenientHead& head) {
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) {
    head.first = std::string(line);
    return {};
  }
  head.first = std::string(line.substr(0, first));
  head.second = std::string(line.substr(first + 1, last - first - 1));
  head.third = std::string(line.substr(last + 1));
  if (head.first.empty() || head.second.empty() || !isVersion(head.third)) return {};
  // The target only has to keep its place: it is shown as it came, not as tidied.
  return replaced(head.first, 'X', isTokenChar) + " " +
         replaced(head.second, '_', [](char c) { return !isCtl(c) && c != ' '; }) + " " +
         head.third;
}

// Version, code and reason phrase; the tidied status line, or empty.
std::string statusLine(std::string_view line, LenientHead& head) {
  const std::size_t space = line.find(' ');
  head.first = std::string(line.substr(0, space));
  if (space == std::string_view::npos) return {};
  std::string_view rest = line.substr(space + 1);
  const std::size_t codeEnd = std::min(rest.find(' '), rest.size());
  head.second = std::string(rest.substr(0, codeEnd));
  head.third = std::string(rest.substr(std::min(codeEnd + 1, rest.size())));
  if (!isVersion(head.first) || head.second.size() != 3 ||
      !std::ranges::all_of(head.second, isDigit)) {
    return {};
  }
  return head.first + " " + head.second + " " +
         replaced(head.third, ' ', [](char c) { return c == '\t' || !isCtl(c); });
}

}  // namespace

std::optional<std::size_t> FindHeadEnd(std::string_view bytes, std::size_t from) {
  for (std::size_t lf = bytes.find('\n', from < 2 ? 0 : from - 2); lf != std::string_view::npos;
       lf = bytes.find('\n', lf + 1)) {
    if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
  }
  return std::nullopt;
}

LenientHead ReadLenientHead(std::string_view bytes, bool isRequest) {
  LenientHead head;
  head.size = bytes.size();
  const auto all = lines(bytes);
  if (all.empty()) return head;
  std::string start = isRequest ? requestLine(all.front(), head) : statusLine(all.front(), head);

  for (std::size_t i = 1; i < all.size(); ++i) {
    const std::string_view line = all[i];
    // A line that starts with white space continues the field before it.
    if ((line.front() == ' ' || line.front() == '\t') && !head.fields.empty()) {
      auto& value = head.fields.back().second;
      const auto more = util::TrimSpace(line, util::kHttpSpace);
      if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      head.fields.emplace_back(std::string(line), std::string());
      continue;
    }
    const auto value = util::TrimSpace(line.substr(colon + 1), util::kHttpSpace);
    head.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  if (start.empty()) return head;
  head.tidied = std::move(start) + "\r\n";
  // Fields are tidied from what was read, so a folded line never stands alone.
  for (const auto& [name, value] : head.fields) {
    if (name.empty()) continue;
    head.tidied += replaced(name, 'x', isTokenChar);
    head.tidied += ": ";
    head.tidied += replaced(value, ' ', [](char c) { return c == '\t' || !isCtl(c); });
    head.tidied += "\r\n";
  }
  head.tidied += "\r\n";
  return head;
}

}  // namespace kelvo::proto
