// How many terminal columns a character takes, by our own table (from Unicode 14's general
// categories and East Asian widths), so that what the screen draws never depends on the user's
// locale.
#pragma once

namespace kelvo::util {

// 0 for combining marks, format characters (zero-width spaces and joiners, bidirectional
// controls, the soft hyphen) and the Hangul medial vowels and final consonants; 2 for East Asian
// wide and full-width characters (CJK, Hangul syllables, most emoji); -1 for C0 and C1 controls
// and DEL; 1 for everything else.
int CellWidth(char32_t r);

}  // namespace kelvo::util
