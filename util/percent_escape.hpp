// Percent-escaping (%XX, upper-case hex) with a named set of bytes kept as they are. Each place a
// text is put back into a URL or a header keeps its own set; the sets below are those places.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kelvo::util {

// The bytes a text keeps unescaped; every other byte becomes %XX.
class KeepSet {
 public:
  // Letters and digits of ASCII plus `marks`.
  static constexpr KeepSet AlnumAnd(std::string_view marks) {
    KeepSet set;
    for (int c = 0; c < 256; ++c) {
      set.kept_[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    for (const char c : marks) set.kept_[static_cast<unsigned char>(c)] = true;
    return set;
  }
  // Every printable ASCII byte; blanks, control bytes and bytes from 0x7f up are escaped.
  static constexpr KeepSet PrintableAscii() {
    KeepSet set;
    for (int c = 0; c < 256; ++c) set.kept_[c] = c > 0x20 && c < 0x7f;
    return set;
  }

  constexpr bool Keeps(char c) const { return kept_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> kept_{};
};

// A path the client writes afresh on a request line to the local service.
inline constexpr KeepSet kRequestPathKeep = KeepSet::AlnumAnd("-_.~$&+,/:;=@");
// A path written back into a Location header: everything that is plainly part of a path stays,
// so that a decoded line break cannot start a header of its own.
inline constexpr KeepSet kLocationPathKeep = KeepSet::AlnumAnd("-._~/!$&'()*+,;=:@");
// A query written back into a Location header: only what cannot stand in a header line.
inline constexpr KeepSet kLocationQueryKeep = KeepSet::PrintableAscii();
// A user name or password in a URL's user information or a proxy credential.
inline constexpr KeepSet kUserinfoKeep = KeepSet::AlnumAnd("-_.~$&+,;=");

// `text` with every byte that `keep` does not keep written as %XX.
std::string PercentEscape(std::string_view text, const KeepSet& keep);
void AppendPercentEscaped(std::string& out, std::string_view text, const KeepSet& keep);

}  // namespace kelvo::util
