/*
 * Turns INI text into a map of sections holding raw option values, and unfolds the references in a
 * value only when it is looked up. Load reads a file and hands it to Parse, which sorts each line
 * into header, continuation or option. Get finds the raw value and passes it twice through unfold,
 * each time with another function that resolves names: first from the options, then from the
 * environment.
 */
#include "client/ini_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "util/format.hpp"

namespace kelvo::client {

namespace {

constexpr std::string_view kDefaultSection = "DEFAULT";

// White space is Unicode white space, as hand-written files may carry a no-break space.
constexpr std::string_view kAsciiSpaces = " \t\n\v\f\r";
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Byte length of the white-space character at the start (or the end) of `s`, 0 if there is none.
std::size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (kAsciiSpaces.find(s.front()) != std::string_view::npos) return 1;
  for (const std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (kAsciiSpaces.find(s.back()) != std::string_view::npos) return 1;
  // Whole entries are compared, so a character that merely shares its last byte with one of them
  // is kept.
  for (const std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trimRight(std::string_view s) {
  while (const auto n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) {
  while (const auto n = spaceAtFront(s)) s.remove_prefix(n);
  return trimRight(s);
}

// A comment starts at the first blank or tab that is followed by ';' or '#', so "abc;x" keeps
// its semicolon.
std::string_view stripComment(std::string_view line) {
  // There is no quoting, so this cuts inside values too: "a #b" leaves "a". A marker in the first
  // column is not found here; Parse checks for it.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if ((line[i] == ' ' || line[i] == '\t') && (line[i + 1] == ';' || line[i + 1] == '#')) {
      return line.substr(0, i);
    }
  }
  return line;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

// The leftmost reference `open` name `close` in `value`.
struct Reference {
  // Points into the searched string, so it is valid only until that string changes.
  std::string_view text;  // the whole reference, e.g. "%(name)s"
  std::string name;
};

std::optional<Reference> findReference(std::string_view value, std::string_view open,
                                       std::string_view close) {
  // An opening that leads to no full reference stays plain text, and the search resumes one byte
  // later: in "%(a %(b)s" the first opening fails at the blank, and the second gives the text
  // "%(b)s" and the name "b".
  for (auto start = value.find(open); start != std::string_view::npos;
       start = value.find(open, start + 1)) {
    auto end = start + open.size();
    while (end < value.size() && isNameChar(value[end])) ++end;
    if (end == start + open.size() || value.substr(end, close.size()) != close) continue;
    return Reference{value.substr(start, end + close.size() - start),
                     std::string(value.substr(start + open.size(), end - start - open.size()))};
  }
  return std::nullopt;
}

// Gives the number of replacements replaceAll will make: although the search moves on by one byte,
// a reference cannot overlap itself, as its opening sign cannot occur in a name.
std::size_t countOf(std::string_view value, std::string_view text) {
  std::size_t count = 0;
  for (auto at = value.find(text); at != std::string_view::npos; at = value.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// Inserted text is not searched again here; references in it are left to the next step of unfold.
// The text to replace must not be empty, or the search would find the same place for ever.
std::string replaceAll(std::string_view value, std::string_view text, std::string_view with) {
  std::string out;
  std::size_t from = 0;
  for (auto at = value.find(text); at != std::string_view::npos; at = value.find(text, from)) {
    out.append(value.substr(from, at - from)).append(with);
    from = at + text.size();
  }
  return out.append(value.substr(from));
}

using Resolve = std::function<std::optional<std::string>(const std::string&)>;

// Replaces references of one kind until none is left, for at most kMaxDepth steps.
util::MaybeError unfold(std::string& value, std::string_view key, std::string_view open,
                        std::string_view close, const Resolve& resolve) {
  // An option that refers to itself, such as a = %(a)s, yields the same text at each step, so only
  // this bound ends the loop.
  for (int step = 0; step < IniFile::kMaxDepth; ++step) {
    const auto ref = findReference(value, open, close);
    if (!ref) return std::nullopt;
    const auto replacement = resolve(ref->name);
    if (!replacement) return util::Errorf("Option not found: %s", ref->name);

    // Checked before replacing: one step may multiply the value's size.
    const std::size_t count = countOf(value, ref->text);
    // The size after replacing: "%(a)s%(a)s" with a 4-byte option gives 10 - 2*5 + 2*4 = 8. The
    // subtraction cannot wrap, since the occurrences lie inside the value.
    if (value.size() - count * ref->text.size() + count * replacement->size() >
        IniFile::kMaxValue) {
      return util::Errorf("Value of %s grows beyond %d bytes while unfolding variables", key,
                          IniFile::kMaxValue);
    }
    value = replaceAll(value, ref->text, *replacement);
  }
  return util::Errorf("Possible cycle while unfolding variables: max depth of %d reached",
                      IniFile::kMaxDepth);
}

std::optional<std::string> processGetenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

util::Error fileError(const std::string& path, int err) {
  return util::Errorf("open %s: %s", path, std::generic_category().message(err));
}

}  // namespace

std::expected<IniFile, util::Error> IniFile::Parse(std::string_view text) {
  IniFile file;
  file.sections_[std::string(kDefaultSection)];
  // Empty while no named section is open: options then go to "DEFAULT" and cannot continue.
  std::string section;
  // The last option of the named section, which an indented line continues.
  std::string option;

  for (std::size_t pos = 0, number = 1; pos < text.size(); ++number) {
    const auto end = std::min(text.find('\n', pos), text.size());
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    if (raw.size() > kMaxLine) {
      return std::unexpected(util::Errorf("line %d is longer than %d bytes", number, kMaxLine));
    }

    // Only the right side is trimmed, because a leading blank or tab marks a continuation.
    const std::string_view line = trimRight(stripComment(raw));
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[' && line.back() == ']') {
      section = trim(line.substr(1, line.size() - 2));
      option.clear();
      // A header without a name leads back to "DEFAULT". A section that appears twice is added to,
      // not replaced.
      file.sections_[section.empty() ? std::string(kDefaultSection) : section];
      continue;
    }

    const bool indented = line.front() == ' ' || line.front() == '\t';
    if (indented && !section.empty() && !option.empty()) {
      // Separators do not count in a continuation: "a = 1" followed by an indented "b = 2" leaves
      // one option a, with "1" and "b = 2" as its two lines.
      auto& value = file.sections_[section][option];
      value.append("\n").append(trim(line));
      continue;
    }

    const auto separator = line.find_first_of("=:");
    // An indented line that gets here has no option to continue, and a separator at 0 means an
    // empty name. The first of either sign splits, so "a:b=c" is option a with the value "b=c".
    if (indented || separator == 0 || separator == std::string_view::npos) {
      return std::unexpected(util::Error("could not parse line: " + std::string(line)));
    }
    option = trim(line.substr(0, separator));
    file.sections_[section.empty() ? std::string(kDefaultSection) : section][option] =
        trim(line.substr(separator + 1));
  }
  return file;
}

std::expected<IniFile, util::Error> IniFile::Load(const std::string& path) {
  const std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  if (!f) return std::unexpected(fileError(path, errno));
  std::string text;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) text.append(buffer, n);
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart, so a
  // partly read file is not parsed.
  if (std::ferror(f.get())) return std::unexpected(fileError(path, errno));
  return Parse(text);
}

const std::string* IniFile::find(std::string_view section, std::string_view key) const {
  for (const std::string_view name : {section, kDefaultSection}) {
    const auto s = sections_.find(name);
    if (s == sections_.end()) continue;
    const auto option = s->second.find(key);
    if (option != s->second.end()) return &option->second;
  }
  return nullptr;
}

std::expected<std::string, util::Error> IniFile::Get(std::string_view section, std::string_view key,
                                                     const Getenv& getenv) const {
  const std::string* raw = find(section, key);
  if (raw == nullptr) return std::unexpected(util::Errorf("Option not found: %s", key));
  std::string value = *raw;

  // Names are looked up from the section asked for, even in a value that came from "DEFAULT": with
  // url = %(host)s there and host = b in the section, url gives b.
  const Resolve option = [&](const std::string& name) -> std::optional<std::string> {
    const std::string* found = find(section, name);
    if (found == nullptr) return std::nullopt;
    return *found;
  };
  if (auto err = unfold(value, key, "%(", ")s", option)) return std::unexpected(std::move(*err));

  const Getenv env = getenv ? getenv : Getenv(processGetenv);
  const Resolve variable = [&](const std::string& name) -> std::optional<std::string> {
    auto found = env(name);
    if (!found || found->empty()) return std::nullopt;
    return found;
  };
  // Runs after the options, so a "${X}" brought in by an option is unfolded here, while a "%(x)s"
  // brought in by a variable stays as it is.
  if (auto err = unfold(value, key, "${", "}", variable)) return std::unexpected(std::move(*err));
  return value;
}

}  // namespace kelvo::client
