// The config.ini reader: parse a hand-written text, then read the client's five keys (and the
// names the text itself defines) with references unfolded against a fixed environment.
//
// Invariant besides "no crash": a text with CR LF line ends reads exactly like the same text with
// line feeds alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ini_file.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

using kelvo::client::IniFile;

// Variables that exist, one of them pointing back into the file's options.
std::optional<std::string> environment(const std::string& name) {
  if (name == "HOME") return std::string("/home/kelvo");
  if (name == "LOOP") return std::string("${LOOP}");
  if (name == "OPT") return std::string("%(authtoken)s");
  return std::nullopt;
}

constexpr std::string_view kKeys[] = {"authtoken", "clienttoken", "logto", "loglevel",
                                      "http_proxy", "a", "x"};
constexpr std::string_view kSections[] = {"default", "DEFAULT", "other"};

std::vector<std::string> readAll(std::string_view text) {
  std::vector<std::string> out;
  auto file = IniFile::Parse(text);
  if (!file) {
    out.push_back("unreadable: " + file.error().Message());
    return out;
  }
  for (const auto section : kSections) {
    for (const auto key : kKeys) {
      auto value = file->Get(section, key, environment);
      out.push_back(value ? "= " + *value : "! " + value.error().Message());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto plain = readAll(text);

  // Only texts that hold no CR of their own, and whose lines stay within the limit with one.
  if (text.find('\r') != std::string_view::npos) return 0;
  std::string crlf;
  std::size_t line = 0;
  for (const char c : text) {
    if (c == '\n') {
      crlf += "\r\n";
      line = 0;
    } else {
      crlf += c;
      if (++line >= IniFile::kMaxLine - 1) return 0;
    }
  }
  const auto windows = readAll(crlf);
  if (windows != plain) {
    std::string detail;
    for (std::size_t i = 0; i < plain.size() && i < windows.size(); ++i) {
      if (plain[i] != windows[i]) {
        detail = plain[i] + "\n" + windows[i];
        break;
      }
    }
    kelvo::fuzz::Fail("CR LF line ends read differently", detail);
  }
  return 0;
}
