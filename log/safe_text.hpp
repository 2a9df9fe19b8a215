// Log messages carry outside text (reason phrases of proxies, paths and headers of public users,
// server messages). Written to a terminal as it is, a control character in it could retitle or
// clear the terminal, move the cursor or hide what follows; in a file it fools whoever reads the
// file with `cat` or `less -R`. Every line a writer writes passes through here.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::log {

// `text` with every character that could steer a terminal made visible: C0 controls and DEL as
// \xNN, C1 controls and the bidirectional controls (U+200E/F, U+202A..U+202E, U+2066..U+2069) as
// \uNNNN, and each byte that is not valid UTF-8 as \xNN. Line ends and tabs stay, so multi-line
// crash reports keep their layout; everything else, backslashes included, is unchanged.
std::string SafeLogText(std::string_view text);

}  // namespace kelvo::log
