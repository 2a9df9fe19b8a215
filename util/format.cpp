#include "util/format.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace kelvo::util {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
// The sixteenth entry is the letter of the 0x prefix.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
// Widths and precisions beyond this are typos, not requests; they are refused like bad values.
constexpr int kMaxWidth = 1'000'000;

struct PrintRange {
  char32_t first;
  char32_t last;
};

// Code points that print as themselves: letters, marks, numbers, punctuation, symbols (Unicode
// 15.0) and the ASCII space. Everything else is escaped by Quote.
// clang-format off
constexpr PrintRange kPrintable[] = {
    {0x0020, 0x007e}, {0x00a1, 0x00ac}, {0x00ae, 0x0377}, {0x037a, 0x037f}, {0x0384, 0x038a},
    {0x038c, 0x038c}, {0x038e, 0x03a1}, {0x03a3, 0x052f}, {0x0531, 0x0556}, {0x0559, 0x058a},
    {0x058d, 0x058f}, {0x0591, 0x05c7}, {0x05d0, 0x05ea}, {0x05ef, 0x05f4}, {0x0606, 0x061b},
    {0x061d, 0x06dc}, {0x06de, 0x070d}, {0x0710, 0x074a}, {0x074d, 0x07b1}, {0x07c0, 0x07fa},
    {0x07fd, 0x082d}, {0x0830, 0x083e}, {0x0840, 0x085b}, {0x085e, 0x085e}, {0x0860, 0x086a},
    {0x0870, 0x088e}, {0x0898, 0x08e1}, {0x08e3, 0x0983}, {0x0985, 0x098c}, {0x098f, 0x0990},
    {0x0993, 0x09a8}, {0x09aa, 0x09b0}, {0x09b2, 0x09b2}, {0x09b6, 0x09b9}, {0x09bc, 0x09c4},
    {0x09c7, 0x09c8}, {0x09cb, 0x09ce}, {0x09d7, 0x09d7}, {0x09dc, 0x09dd}, {0x09df, 0x09e3},
    {0x09e6, 0x09fe}, {0x0a01, 0x0a03}, {0x0a05, 0x0a0a}, {0x0a0f, 0x0a10}, {0x0a13, 0x0a28},
    {0x0a2a, 0x0a30}, {0x0a32, 0x0a33}, {0x0a35, 0x0a36}, {0x0a38, 0x0a39}, {0x0a3c, 0x0a3c},
    {0x0a3e, 0x0a42}, {0x0a47, 0x0a48}, {0x0a4b, 0x0a4d}, {0x0a51, 0x0a51}, {0x0a59, 0x0a5c},
    {0x0a5e, 0x0a5e}, {0x0a66, 0x0a76}, {0x0a81, 0x0a83}, {0x0a85, 0x0a8d}, {0x0a8f, 0x0a91},
    {0x0a93, 0x0aa8}, {0x0aaa, 0x0ab0}, {0x0ab2, 0x0ab3}, {0x0ab5, 0x0ab9}, {0x0abc, 0x0ac5},
    {0x0ac7, 0x0ac9}, {0x0acb, 0x0acd}, {0x0ad0, 0x0ad0}, {0x0ae0, 0x0ae3}, {0x0ae6, 0x0af1},
    {0x0af9, 0x0aff}, {0x0b01, 0x0b03}, {0x0b05, 0x0b0c}, {0x0b0f, 0x0b10}, {0x0b13, 0x0b28},
    {0x0b2a, 0x0b30}, {0x0b32, 0x0b33}, {0x0b35, 0x0b39}, {0x0b3c, 0x0b44}, {0x0b47, 0x0b48},
    {0x0b4b, 0x0b4d}, {0x0b55, 0x0b57}, {0x0b5c, 0x0b5d}, {0x0b5f, 0x0b63}, {0x0b66, 0x0b77},
    {0x0b82, 0x0b83}, {0x0b85, 0x0b8a}, {0x0b8e, 0x0b90}, {0x0b92, 0x0b95}, {0x0b99, 0x0b9a},
    {0x0b9c, 0x0b9c}, {0x0b9e, 0x0b9f}, {0x0ba3, 0x0ba4}, {0x0ba8, 0x0baa}, {0x0bae, 0x0bb9},
    {0x0bbe, 0x0bc2}, {0x0bc6, 0x0bc8}, {0x0bca, 0x0bcd}, {0x0bd0, 0x0bd0}, {0x0bd7, 0x0bd7},
    {0x0be6, 0x0bfa}, {0x0c00, 0x0c0c}, {0x0c0e, 0x0c10}, {0x0c12, 0x0c28}, {0x0c2a, 0x0c39},
    {0x0c3c, 0x0c44}, {0x0c46, 0x0c48}, {0x0c4a, 0x0c4d}, {0x0c55, 0x0c56}, {0x0c58, 0x0c5a},
    {0x0c5d, 0x0c5d}, {0x0c60, 0x0c63}, {0x0c66, 0x0c6f}, {0x0c77, 0x0c8c}, {0x0c8e, 0x0c90},
    {0x0c92, 0x0ca8}, {0x0caa, 0x0cb3}, {0x0cb5, 0x0cb9}, {0x0cbc, 0x0cc4}, {0x0cc6, 0x0cc8},
    {0x0cca, 0x0ccd}, {0x0cd5, 0x0cd6}, {0x0cdd, 0x0cde}, {0x0ce0, 0x0ce3}, {0x0ce6, 0x0cef},
    {0x0cf1, 0x0cf3}, {0x0d00, 0x0d0c}, {0x0d0e, 0x0d10}, {0x0d12, 0x0d44}, {0x0d46, 0x0d48},
    {0x0d4a, 0x0d4f}, {0x0d54, 0x0d63}, {0x0d66, 0x0d7f}, {0x0d81, 0x0d83}, {0x0d85, 0x0d96},
    {0x0d9a, 0x0db1}, {0x0db3, 0x0dbb}, {0x0dbd, 0x0dbd}, {0x0dc0, 0x0dc6}, {0x0dca, 0x0dca},
    {0x0dcf, 0x0dd4}, {0x0dd6, 0x0dd6}, {0x0dd8, 0x0ddf}, {0x0de6, 0x0def}, {0x0df2, 0x0df4},
    {0x0e01, 0x0e3a}, {0x0e3f, 0x0e5b}, {0x0e81, 0x0e82}, {0x0e84, 0x0e84}, {0x0e86, 0x0e8a},
    {0x0e8c, 0x0ea3}, {0x0ea5, 0x0ea5}, {0x0ea7, 0x0ebd}, {0x0ec0, 0x0ec4}, {0x0ec6, 0x0ec6},
    {0x0ec8, 0x0ece}, {0x0ed0, 0x0ed9}, {0x0edc, 0x0edf}, {0x0f00, 0x0f47}, {0x0f49, 0x0f6c},
    {0x0f71, 0x0f97}, {0x0f99, 0x0fbc}, {0x0fbe, 0x0fcc}, {0x0fce, 0x0fda}, {0x1000, 0x10c5},
    {0x10c7, 0x10c7}, {0x10cd, 0x10cd}, {0x10d0, 0x1248}, {0x124a, 0x124d}, {0x1250, 0x1256},
    {0x1258, 0x1258}, {0x125a, 0x125d}, {0x1260, 0x1288}, {0x128a, 0x128d}, {0x1290, 0x12b0},
    {0x12b2, 0x12b5}, {0x12b8, 0x12be}, {0x12c0, 0x12c0}, {0x12c2, 0x12c5}, {0x12c8, 0x12d6},
    {0x12d8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135a}, {0x135d, 0x137c}, {0x1380, 0x1399},
    {0x13a0, 0x13f5}, {0x13f8, 0x13fd}, {0x1400, 0x167f}, {0x1681, 0x169c}, {0x16a0, 0x16f8},
    {0x1700, 0x1715}, {0x171f, 0x1736}, {0x1740, 0x1753}, {0x1760, 0x176c}, {0x176e, 0x1770},
    {0x1772, 0x1773}, {0x1780, 0x17dd}, {0x17e0, 0x17e9}, {0x17f0, 0x17f9}, {0x1800, 0x180d},
    {0x180f, 0x1819}, {0x1820, 0x1878}, {0x1880, 0x18aa}, {0x18b0, 0x18f5}, {0x1900, 0x191e},
    {0x1920, 0x192b}, {0x1930, 0x193b}, {0x1940, 0x1940}, {0x1944, 0x196d}, {0x1970, 0x1974},
    {0x1980, 0x19ab}, {0x19b0, 0x19c9}, {0x19d0, 0x19da}, {0x19de, 0x1a1b}, {0x1a1e, 0x1a5e},
    {0x1a60, 0x1a7c}, {0x1a7f, 0x1a89}, {0x1a90, 0x1a99}, {0x1aa0, 0x1aad}, {0x1ab0, 0x1ace},
    {0x1b00, 0x1b4c}, {0x1b50, 0x1b7e}, {0x1b80, 0x1bf3}, {0x1bfc, 0x1c37}, {0x1c3b, 0x1c49},
    {0x1c4d, 0x1c88}, {0x1c90, 0x1cba}, {0x1cbd, 0x1cc7}, {0x1cd0, 0x1cfa}, {0x1d00, 0x1f15},
    {0x1f18, 0x1f1d}, {0x1f20, 0x1f45}, {0x1f48, 0x1f4d}, {0x1f50, 0x1f57}, {0x1f59, 0x1f59},
    {0x1f5b, 0x1f5b}, {0x1f5d, 0x1f5d}, {0x1f5f, 0x1f7d}, {0x1f80, 0x1fb4}, {0x1fb6, 0x1fc4},
    {0x1fc6, 0x1fd3}, {0x1fd6, 0x1fdb}, {0x1fdd, 0x1fef}, {0x1ff2, 0x1ff4}, {0x1ff6, 0x1ffe},
    {0x2010, 0x2027}, {0x2030, 0x205e}, {0x2070, 0x2071}, {0x2074, 0x208e}, {0x2090, 0x209c},
    {0x20a0, 0x20c0}, {0x20d0, 0x20f0}, {0x2100, 0x218b}, {0x2190, 0x2426}, {0x2440, 0x244a},
    {0x2460, 0x2b73}, {0x2b76, 0x2b95}, {0x2b97, 0x2cf3}, {0x2cf9, 0x2d25}, {0x2d27, 0x2d27},
    {0x2d2d, 0x2d2d}, {0x2d30, 0x2d67}, {0x2d6f, 0x2d70}, {0x2d7f, 0x2d96}, {0x2da0, 0x2da6},
    {0x2da8, 0x2dae}, {0x2db0, 0x2db6}, {0x2db8, 0x2dbe}, {0x2dc0, 0x2dc6}, {0x2dc8, 0x2dce},
    {0x2dd0, 0x2dd6}, {0x2dd8, 0x2dde}, {0x2de0, 0x2e5d}, {0x2e80, 0x2e99}, {0x2e9b, 0x2ef3},
    {0x2f00, 0x2fd5}, {0x2ff0, 0x2ffb}, {0x3001, 0x303f}, {0x3041, 0x3096}, {0x3099, 0x30ff},
    {0x3105, 0x312f}, {0x3131, 0x318e}, {0x3190, 0x31e3}, {0x31f0, 0x321e}, {0x3220, 0xa48c},
    {0xa490, 0xa4c6}, {0xa4d0, 0xa62b}, {0xa640, 0xa6f7}, {0xa700, 0xa7ca}, {0xa7d0, 0xa7d1},
    {0xa7d3, 0xa7d3}, {0xa7d5, 0xa7d9}, {0xa7f2, 0xa82c}, {0xa830, 0xa839}, {0xa840, 0xa877},
    {0xa880, 0xa8c5}, {0xa8ce, 0xa8d9}, {0xa8e0, 0xa953}, {0xa95f, 0xa97c}, {0xa980, 0xa9cd},
    {0xa9cf, 0xa9d9}, {0xa9de, 0xa9fe}, {0xaa00, 0xaa36}, {0xaa40, 0xaa4d}, {0xaa50, 0xaa59},
    {0xaa5c, 0xaac2}, {0xaadb, 0xaaf6}, {0xab01, 0xab06}, {0xab09, 0xab0e}, {0xab11, 0xab16},
    {0xab20, 0xab26}, {0xab28, 0xab2e}, {0xab30, 0xab6b}, {0xab70, 0xabed}, {0xabf0, 0xabf9},
    {0xac00, 0xd7a3}, {0xd7b0, 0xd7c6}, {0xd7cb, 0xd7fb}, {0xf900, 0xfa6d}, {0xfa70, 0xfad9},
    {0xfb00, 0xfb06}, {0xfb13, 0xfb17}, {0xfb1d, 0xfb36}, {0xfb38, 0xfb3c}, {0xfb3e, 0xfb3e},
    {0xfb40, 0xfb41}, {0xfb43, 0xfb44}, {0xfb46, 0xfbc2}, {0xfbd3, 0xfd8f}, {0xfd92, 0xfdc7},
    {0xfdcf, 0xfdcf}, {0xfdf0, 0xfe19}, {0xfe20, 0xfe52}, {0xfe54, 0xfe66}, {0xfe68, 0xfe6b},
    {0xfe70, 0xfe74}, {0xfe76, 0xfefc}, {0xff01, 0xffbe}, {0xffc2, 0xffc7}, {0xffca, 0xffcf},
    {0xffd2, 0xffd7}, {0xffda, 0xffdc}, {0xffe0, 0xffe6}, {0xffe8, 0xffee}, {0xfffc, 0xfffd},
    {0x10000, 0x1000b}, {0x1000d, 0x10026}, {0x10028, 0x1003a}, {0x1003c, 0x1003d},
    {0x1003f, 0x1004d}, {0x10050, 0x1005d}, {0x10080, 0x100fa}, {0x10100, 0x10102},
    {0x10107, 0x10133}, {0x10137, 0x1018e}, {0x10190, 0x1019c}, {0x101a0, 0x101a0},
    {0x101d0, 0x101fd}, {0x10280, 0x1029c}, {0x102a0, 0x102d0}, {0x102e0, 0x102fb},
    {0x10300, 0x10323}, {0x1032d, 0x1034a}, {0x10350, 0x1037a}, {0x10380, 0x1039d},
    {0x1039f, 0x103c3}, {0x103c8, 0x103d5}, {0x10400, 0x1049d}, {0x104a0, 0x104a9},
    {0x104b0, 0x104d3}, {0x104d8, 0x104fb}, {0x10500, 0x10527}, {0x10530, 0x10563},
    {0x1056f, 0x1057a}, {0x1057c, 0x1058a}, {0x1058c, 0x10592}, {0x10594, 0x10595},
    {0x10597, 0x105a1}, {0x105a3, 0x105b1}, {0x105b3, 0x105b9}, {0x105bb, 0x105bc},
    {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767}, {0x10780, 0x10785},
    {0x10787, 0x107b0}, {0x107b2, 0x107ba}, {0x10800, 0x10805}, {0x10808, 0x10808},
    {0x1080a, 0x10835}, {0x10837, 0x10838}, {0x1083c, 0x1083c}, {0x1083f, 0x10855},
    {0x10857, 0x1089e}, {0x108a7, 0x108af}, {0x108e0, 0x108f2}, {0x108f4, 0x108f5},
    {0x108fb, 0x1091b}, {0x1091f, 0x10939}, {0x1093f, 0x1093f}, {0x10980, 0x109b7},
    {0x109bc, 0x109cf}, {0x109d2, 0x10a03}, {0x10a05, 0x10a06}, {0x10a0c, 0x10a13},
    {0x10a15, 0x10a17}, {0x10a19, 0x10a35}, {0x10a38, 0x10a3a}, {0x10a3f, 0x10a48},
    {0x10a50, 0x10a58}, {0x10a60, 0x10a9f}, {0x10ac0, 0x10ae6}, {0x10aeb, 0x10af6},
    {0x10b00, 0x10b35}, {0x10b39, 0x10b55}, {0x10b58, 0x10b72}, {0x10b78, 0x10b91},
    {0x10b99, 0x10b9c}, {0x10ba9, 0x10baf}, {0x10c00, 0x10c48}, {0x10c80, 0x10cb2},
    {0x10cc0, 0x10cf2}, {0x10cfa, 0x10d27}, {0x10d30, 0x10d39}, {0x10e60, 0x10e7e},
    {0x10e80, 0x10ea9}, {0x10eab, 0x10ead}, {0x10eb0, 0x10eb1}, {0x10efd, 0x10f27},
    {0x10f30, 0x10f59}, {0x10f70, 0x10f89}, {0x10fb0, 0x10fcb}, {0x10fe0, 0x10ff6},
    {0x11000, 0x1104d}, {0x11052, 0x11075}, {0x1107f, 0x110bc}, {0x110be, 0x110c2},
    {0x110d0, 0x110e8}, {0x110f0, 0x110f9}, {0x11100, 0x11134}, {0x11136, 0x11147},
    {0x11150, 0x11176}, {0x11180, 0x111df}, {0x111e1, 0x111f4}, {0x11200, 0x11211},
    {0x11213, 0x11241}, {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128a, 0x1128d},
    {0x1128f, 0x1129d}, {0x1129f, 0x112a9}, {0x112b0, 0x112ea}, {0x112f0, 0x112f9},
    {0x11300, 0x11303}, {0x11305, 0x1130c}, {0x1130f, 0x11310}, {0x11313, 0x11328},
    {0x1132a, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133b, 0x11344},
    {0x11347, 0x11348}, {0x1134b, 0x1134d}, {0x11350, 0x11350}, {0x11357, 0x11357},
    {0x1135d, 0x11363}, {0x11366, 0x1136c}, {0x11370, 0x11374}, {0x11400, 0x1145b},
    {0x1145d, 0x11461}, {0x11480, 0x114c7}, {0x114d0, 0x114d9}, {0x11580, 0x115b5},
    {0x115b8, 0x115dd}, {0x11600, 0x11644}, {0x11650, 0x11659}, {0x11660, 0x1166c},
    {0x11680, 0x116b9}, {0x116c0, 0x116c9}, {0x11700, 0x1171a}, {0x1171d, 0x1172b},
    {0x11730, 0x11746}, {0x11800, 0x1183b}, {0x118a0, 0x118f2}, {0x118ff, 0x11906},
    {0x11909, 0x11909}, {0x1190c, 0x11913}, {0x11915, 0x11916}, {0x11918, 0x11935},
    {0x11937, 0x11938}, {0x1193b, 0x11946}, {0x11950, 0x11959}, {0x119a0, 0x119a7},
    {0x119aa, 0x119d7}, {0x119da, 0x119e4}, {0x11a00, 0x11a47}, {0x11a50, 0x11aa2},
    {0x11ab0, 0x11af8}, {0x11b00, 0x11b09}, {0x11c00, 0x11c08}, {0x11c0a, 0x11c36},
    {0x11c38, 0x11c45}, {0x11c50, 0x11c6c}, {0x11c70, 0x11c8f}, {0x11c92, 0x11ca7},
    {0x11ca9, 0x11cb6}, {0x11d00, 0x11d06}, {0x11d08, 0x11d09}, {0x11d0b, 0x11d36},
    {0x11d3a, 0x11d3a}, {0x11d3c, 0x11d3d}, {0x11d3f, 0x11d47}, {0x11d50, 0x11d59},
    {0x11d60, 0x11d65}, {0x11d67, 0x11d68}, {0x11d6a, 0x11d8e}, {0x11d90, 0x11d91},
    {0x11d93, 0x11d98}, {0x11da0, 0x11da9}, {0x11ee0, 0x11ef8}, {0x11f00, 0x11f10},
    {0x11f12, 0x11f3a}, {0x11f3e, 0x11f59}, {0x11fb0, 0x11fb0}, {0x11fc0, 0x11ff1},
    {0x11fff, 0x12399}, {0x12400, 0x1246e}, {0x12470, 0x12474}, {0x12480, 0x12543},
    {0x12f90, 0x12ff2}, {0x13000, 0x1342f}, {0x13440, 0x13455}, {0x14400, 0x14646},
    {0x16800, 0x16a38}, {0x16a40, 0x16a5e}, {0x16a60, 0x16a69}, {0x16a6e, 0x16abe},
    {0x16ac0, 0x16ac9}, {0x16ad0, 0x16aed}, {0x16af0, 0x16af5}, {0x16b00, 0x16b45},
    {0x16b50, 0x16b59}, {0x16b5b, 0x16b61}, {0x16b63, 0x16b77}, {0x16b7d, 0x16b8f},
    {0x16e40, 0x16e9a}, {0x16f00, 0x16f4a}, {0x16f4f, 0x16f87}, {0x16f8f, 0x16f9f},
    {0x16fe0, 0x16fe4}, {0x16ff0, 0x16ff1}, {0x17000, 0x187f7}, {0x18800, 0x18cd5},
    {0x18d00, 0x18d08}, {0x1aff0, 0x1aff3}, {0x1aff5, 0x1affb}, {0x1affd, 0x1affe},
    {0x1b000, 0x1b122}, {0x1b132, 0x1b132}, {0x1b150, 0x1b152}, {0x1b155, 0x1b155},
    {0x1b164, 0x1b167}, {0x1b170, 0x1b2fb}, {0x1bc00, 0x1bc6a}, {0x1bc70, 0x1bc7c},
    {0x1bc80, 0x1bc88}, {0x1bc90, 0x1bc99}, {0x1bc9c, 0x1bc9f}, {0x1cf00, 0x1cf2d},
    {0x1cf30, 0x1cf46}, {0x1cf50, 0x1cfc3}, {0x1d000, 0x1d0f5}, {0x1d100, 0x1d126},
    {0x1d129, 0x1d172}, {0x1d17b, 0x1d1ea}, {0x1d200, 0x1d245}, {0x1d2c0, 0x1d2d3},
    {0x1d2e0, 0x1d2f3}, {0x1d300, 0x1d356}, {0x1d360, 0x1d378}, {0x1d400, 0x1d454},
    {0x1d456, 0x1d49c}, {0x1d49e, 0x1d49f}, {0x1d4a2, 0x1d4a2}, {0x1d4a5, 0x1d4a6},
    {0x1d4a9, 0x1d4ac}, {0x1d4ae, 0x1d4b9}, {0x1d4bb, 0x1d4bb}, {0x1d4bd, 0x1d4c3},
    {0x1d4c5, 0x1d505}, {0x1d507, 0x1d50a}, {0x1d50d, 0x1d514}, {0x1d516, 0x1d51c},
    {0x1d51e, 0x1d539}, {0x1d53b, 0x1d53e}, {0x1d540, 0x1d544}, {0x1d546, 0x1d546},
    {0x1d54a, 0x1d550}, {0x1d552, 0x1d6a5}, {0x1d6a8, 0x1d7cb}, {0x1d7ce, 0x1da8b},
    {0x1da9b, 0x1da9f}, {0x1daa1, 0x1daaf}, {0x1df00, 0x1df1e}, {0x1df25, 0x1df2a},
    {0x1e000, 0x1e006}, {0x1e008, 0x1e018}, {0x1e01b, 0x1e021}, {0x1e023, 0x1e024},
    {0x1e026, 0x1e02a}, {0x1e030, 0x1e06d}, {0x1e08f, 0x1e08f}, {0x1e100, 0x1e12c},
    {0x1e130, 0x1e13d}, {0x1e140, 0x1e149}, {0x1e14e, 0x1e14f}, {0x1e290, 0x1e2ae},
    {0x1e2c0, 0x1e2f9}, {0x1e2ff, 0x1e2ff}, {0x1e4d0, 0x1e4f9}, {0x1e7e0, 0x1e7e6},
    {0x1e7e8, 0x1e7eb}, {0x1e7ed, 0x1e7ee}, {0x1e7f0, 0x1e7fe}, {0x1e800, 0x1e8c4},
    {0x1e8c7, 0x1e8d6}, {0x1e900, 0x1e94b}, {0x1e950, 0x1e959}, {0x1e95e, 0x1e95f},
    {0x1ec71, 0x1ecb4}, {0x1ed01, 0x1ed3d}, {0x1ee00, 0x1ee03}, {0x1ee05, 0x1ee1f},
    {0x1ee21, 0x1ee22}, {0x1ee24, 0x1ee24}, {0x1ee27, 0x1ee27}, {0x1ee29, 0x1ee32},
    {0x1ee34, 0x1ee37}, {0x1ee39, 0x1ee39}, {0x1ee3b, 0x1ee3b}, {0x1ee42, 0x1ee42},
    {0x1ee47, 0x1ee47}, {0x1ee49, 0x1ee49}, {0x1ee4b, 0x1ee4b}, {0x1ee4d, 0x1ee4f},
    {0x1ee51, 0x1ee52}, {0x1ee54, 0x1ee54}, {0x1ee57, 0x1ee57}, {0x1ee59, 0x1ee59},
    {0x1ee5b, 0x1ee5b}, {0x1ee5d, 0x1ee5d}, {0x1ee5f, 0x1ee5f}, {0x1ee61, 0x1ee62},
    {0x1ee64, 0x1ee64}, {0x1ee67, 0x1ee6a}, {0x1ee6c, 0x1ee72}, {0x1ee74, 0x1ee77},
    {0x1ee79, 0x1ee7c}, {0x1ee7e, 0x1ee7e}, {0x1ee80, 0x1ee89}, {0x1ee8b, 0x1ee9b},
    {0x1eea1, 0x1eea3}, {0x1eea5, 0x1eea9}, {0x1eeab, 0x1eebb}, {0x1eef0, 0x1eef1},
    {0x1f000, 0x1f02b}, {0x1f030, 0x1f093}, {0x1f0a0, 0x1f0ae}, {0x1f0b1, 0x1f0bf},
    {0x1f0c1, 0x1f0cf}, {0x1f0d1, 0x1f0f5}, {0x1f100, 0x1f1ad}, {0x1f1e6, 0x1f202},
    {0x1f210, 0x1f23b}, {0x1f240, 0x1f248}, {0x1f250, 0x1f251}, {0x1f260, 0x1f265},
    {0x1f300, 0x1f6d7}, {0x1f6dc, 0x1f6ec}, {0x1f6f0, 0x1f6fc}, {0x1f700, 0x1f776},
    {0x1f77b, 0x1f7d9}, {0x1f7e0, 0x1f7eb}, {0x1f7f0, 0x1f7f0}, {0x1f800, 0x1f80b},
    {0x1f810, 0x1f847}, {0x1f850, 0x1f859}, {0x1f860, 0x1f887}, {0x1f890, 0x1f8ad},
    {0x1f8b0, 0x1f8b1}, {0x1f900, 0x1fa53}, {0x1fa60, 0x1fa6d}, {0x1fa70, 0x1fa7c},
    {0x1fa80, 0x1fa88}, {0x1fa90, 0x1fabd}, {0x1fabf, 0x1fac5}, {0x1face, 0x1fadb},
    {0x1fae0, 0x1fae8}, {0x1faf0, 0x1faf8}, {0x1fb00, 0x1fb92}, {0x1fb94, 0x1fbca},
    {0x1fbf0, 0x1fbf9}, {0x20000, 0x2a6df}, {0x2a700, 0x2b739}, {0x2b740, 0x2b81d},
    {0x2b820, 0x2cea1}, {0x2ceb0, 0x2ebe0}, {0x2f800, 0x2fa1d}, {0x30000, 0x3134a},
    {0x31350, 0x323af}, {0xe0100, 0xe01ef},
};
// clang-format on

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  const auto* it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                       [](char32_t v, const PrintRange& range) { return v < range.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

bool validRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

struct Rune {
  char32_t value;
  std::size_t size;
};

// The code point at the front of `s` (not empty). A byte that does not start a complete, shortest,
// non-surrogate sequence is U+FFFD of size 1, so every bad byte counts on its own.
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = 0;
  char32_t value = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    value = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    value = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < size) return {kRuneError, 1};
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return {kRuneError, 1};
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3Fu);
  }
  return {value, size};
}

int runeCount(std::string_view s) {
  int count = 0;
  for (; !s.empty(); ++count) s.remove_prefix(decodeRune(s).size);
  return count;
}

// Encodes `r` as UTF-8; a surrogate or an out-of-range value becomes U+FFFD.
void appendRune(std::string& out, char32_t r) {
  if (!validRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// `v` (not negative) in decimal, with leading zeros up to `width` digits.
void appendDecimal(std::string& out, long v, int width) {
  std::array<char, 24> buf{};
  char* end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  const auto length = static_cast<int>(end - buf.data());
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(buf.data(), end);
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kLowerDigits[(v >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && isPrint(r)) : isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    appendHex(out, r, 2);
    return;
  }
  if (!validRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

void appendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (r.size == 1 && r.value == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, r.value, '"', ascii_only);
    }
    s.remove_prefix(r.size);
  }
  out += '"';
}

// Whether `s` can stand between back quotes unchanged (%#q).
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    s.remove_prefix(r.size);
    if (r.size > 1) {
      if (r.value == 0xFEFF) return false;  // invisible
      continue;
    }
    if (r.value == kRuneError || (r.value < ' ' && r.value != '\t') || r.value == '`' ||
        r.value == 0x7f)
      return false;
  }
  return true;
}

// Shortest digits that read back as `v`, in the exponent form when the decimal exponent is below
// -4 or at least 6 (the %v and %g rule without a precision).
template <class T>
void appendShortestG(std::string& out, T v, bool upper) {
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = sci.find('e');
  int exp = 0;
  const char* exp_begin = sci.data() + e + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;
    if (upper) out[out.size() - sci.size() + e] = 'E';
    return;
  }
  end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed).ptr;
  out.append(buf.data(), end);
}

// strconv.AppendFloat for the formats 'e', 'E', 'f', 'F', 'g', 'G'; precision -1 is the shortest
// form that reads back the same value.
void appendFloat(std::string& out, double v, char format, int prec, bool is_float32) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  const bool upper = format == 'E' || format == 'G';
  const std::size_t start = out.size();
  if (prec < 0 && (format == 'g' || format == 'G')) {
    if (is_float32) {
      appendShortestG(out, static_cast<float>(v), upper);
    } else {
      appendShortestG(out, v, upper);
    }
    return;
  }
  std::chars_format kind = std::chars_format::general;
  if (format == 'e' || format == 'E') kind = std::chars_format::scientific;
  if (format == 'f' || format == 'F') kind = std::chars_format::fixed;
  if ((format == 'g' || format == 'G') && prec == 0) prec = 1;
  const auto convert = [&](char* first, char* last) {
    if (prec >= 0) return std::to_chars(first, last, v, kind, prec);
    if (is_float32) return std::to_chars(first, last, static_cast<float>(v), kind);
    return std::to_chars(first, last, v, kind);
  };
  std::array<char, 128> small{};
  if (const auto [end, ec] = convert(small.data(), small.data() + small.size());
      ec == std::errc{}) {
    out.append(small.data(), end);
  } else {
    // Room for 309 integer digits, the sign, the point and the requested fraction.
    std::vector<char> big(static_cast<std::size_t>(std::max(prec, 0)) + 330);
    out.append(big.data(), convert(big.data(), big.data() + big.size()).ptr);
  }
  if (upper) std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), 'e', 'E');
}

struct Number {
  int value = 0;
  bool present = false;
  std::size_t end = 0;
};

// Decimal digits at `start` of `s`, up to `end`. A number out of reach ends the directive
// (reported as a missing verb).
Number parseNumber(std::string_view s, std::size_t start, std::size_t end) {
  Number n{0, false, start};
  for (; n.end < end && s[n.end] >= '0' && s[n.end] <= '9'; ++n.end) {
    if (n.value > kMaxWidth) return {0, false, end};
    n.value = n.value * 10 + (s[n.end] - '0');
    n.present = true;
  }
  return n;
}

struct Flags {
  bool sharp = false;
  bool zero = false;
  bool plus = false;
  bool minus = false;
  bool space = false;
  bool sharp_v = false;  // %#v: Go syntax
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// One format call: walks the format once and appends to `out`.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void run(std::string_view format, std::span<const FmtArg> args);
  void printArg(const FmtArg& arg, char32_t verb);

 private:
  // The parts of a directive after its '%', each advancing `pos_`.
  void parseFlags();
  bool argNumber();
  std::optional<int> intFromNextArg();
  void parseWidthAndPrecision(bool after_index);
  // Returns false when the format ends before the verb.
  bool printDirective();
  void printExtra();

  void printValue(FmtArg::Nil, char32_t verb);
  void printValue(bool b, char32_t verb);
  void printValue(std::int64_t v, char32_t verb) {
    fmtInteger(static_cast<std::uint64_t>(v), true, verb);
  }
  void printValue(std::uint64_t v, char32_t verb) { fmtInteger(v, false, verb); }
  void printValue(double v, char32_t verb);
  void printValue(std::string_view s, char32_t verb) { fmtString(s, verb); }
  void printValue(const FmtArg::OwnedText& t, char32_t verb);
  void printValue(const FmtArg::Strings& list, char32_t verb);
  void printValue(FmtArg::Time t, char32_t verb);

  void badVerb(char32_t verb);
  void fmtString(std::string_view s, char32_t verb);
  void fmtInteger(std::uint64_t v, bool is_signed, char32_t verb);
  void integer(std::uint64_t u, unsigned base, bool is_signed, char32_t verb,
               std::string_view digits);
  void fmtUnicode(std::uint64_t u);
  void fmtQuotedRune(std::uint64_t u);
  void fmtFloat(double v, char format, int prec);
  void fmtS(std::string_view s) { pad(truncate(s)); }
  void fmtQ(std::string_view s);
  void fmtSx(std::string_view s, std::string_view digits);

  std::string_view truncate(std::string_view s) const;
  void writePadding(int n) {
    if (n > 0) out_.append(static_cast<std::size_t>(n), f_.zero ? '0' : ' ');
  }
  // Appends `s` padded to the width, counted in code points.
  void pad(std::string_view s);

  std::string& out_;
  std::string_view format_;
  std::span<const FmtArg> args_;
  std::size_t pos_ = 0;      // in format_
  std::size_t arg_num_ = 0;  // the next argument to use
  Flags f_;
  const FmtArg* arg_ = nullptr;  // the argument being printed, for the fault forms
  bool good_arg_num_ = true;
  bool reordered_ = false;  // explicit indexes were used: unused arguments are no fault
};

void Printer::run(std::string_view format, std::span<const FmtArg> args) {
  format_ = format;
  args_ = args;
  while (pos_ < format_.size()) {
    const std::size_t percent = format_.find('%', pos_);
    out_ += format_.substr(pos_, percent - pos_);
    if (percent == std::string_view::npos) break;
    pos_ = percent + 1;
    if (!printDirective()) {
      out_ += "%!(NOVERB)";
      break;
    }
  }
  if (!reordered_ && arg_num_ < args_.size()) printExtra();
}

bool Printer::printDirective() {
  f_ = Flags{};
  good_arg_num_ = true;
  parseFlags();
  parseWidthAndPrecision(argNumber());
  if (pos_ >= format_.size()) return false;

  const Rune verb = decodeRune(format_.substr(pos_));
  pos_ += verb.size;
  if (verb.value == '%') {
    out_ += '%';  // takes no argument and ignores width and precision
  } else if (!good_arg_num_ || arg_num_ >= args_.size()) {
    out_ += "%!";
    appendRune(out_, verb.value);
    out_ += good_arg_num_ ? "(MISSING)" : "(BADINDEX)";
  } else {
    if (verb.value == 'v') {
      // '#' and '+' mean other things for %v than for the verbs below it.
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus = false;
    }
    printArg(args_[arg_num_++], verb.value);
  }
  return true;
}

void Printer::parseFlags() {
  for (; pos_ < format_.size(); ++pos_) {
    switch (format_[pos_]) {
      case '#': f_.sharp = true; break;
      case '0': f_.zero = !f_.minus; break;  // zeros pad on the left only
      case '+': f_.plus = true; break;
      case '-':
        f_.minus = true;
        f_.zero = false;
        break;
      case ' ': f_.space = true; break;
      default: return;
    }
  }
}

// An explicit argument index "[n]", one-based. Returns whether one was there; a bad one marks
// the directive.
bool Printer::argNumber() {
  if (pos_ >= format_.size() || format_[pos_] != '[') return false;
  reordered_ = true;
  const std::size_t close = format_.find(']', pos_ + 1);
  if (format_.size() - pos_ < 3 || close == std::string_view::npos) {
    good_arg_num_ = false;
    pos_ += 1;
    return false;
  }
  const Number n = parseNumber(format_, pos_ + 1, close);
  pos_ = close + 1;
  if (!n.present || n.end != close) {
    good_arg_num_ = false;
    return false;
  }
  if (n.value >= 1 && static_cast<std::size_t>(n.value) <= args_.size()) {
    arg_num_ = static_cast<std::size_t>(n.value) - 1;
  } else {
    good_arg_num_ = false;
  }
  return true;
}

// A width or precision given as '*': the next argument, if it is an integer within reach.
std::optional<int> Printer::intFromNextArg() {
  if (arg_num_ >= args_.size()) return std::nullopt;
  const FmtArg::Value& value = args_[arg_num_++].value();
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    if (*i >= -kMaxWidth && *i <= kMaxWidth) return static_cast<int>(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    if (*u <= static_cast<std::uint64_t>(kMaxWidth)) return static_cast<int>(*u);
  }
  return std::nullopt;
}

void Printer::parseWidthAndPrecision(bool after_index) {
  const std::size_t end = format_.size();
  if (pos_ < end && format_[pos_] == '*') {
    ++pos_;
    const std::optional<int> wid = intFromNextArg();
    f_.wid_present = wid.has_value();
    f_.wid = wid.value_or(0);
    if (!f_.wid_present) out_ += "%!(BADWIDTH)";
    if (f_.wid < 0) {  // a negative width pads on the right
      f_.wid = -f_.wid;
      f_.minus = true;
      f_.zero = false;
    }
    after_index = false;
  } else {
    const Number n = parseNumber(format_, pos_, end);
    f_.wid = n.value;
    f_.wid_present = n.present;
    pos_ = n.end;
    if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
  }

  if (pos_ + 1 < end && format_[pos_] == '.') {
    ++pos_;
    if (after_index) good_arg_num_ = false;  // "%[3].2d"
    after_index = argNumber();
    if (pos_ < end && format_[pos_] == '*') {
      ++pos_;
      const std::optional<int> prec = intFromNextArg();
      // A negative precision makes no sense: refused like a missing one.
      f_.prec_present = prec.has_value() && *prec >= 0;
      f_.prec = f_.prec_present ? *prec : 0;
      if (!f_.prec_present) out_ += "%!(BADPREC)";
      after_index = false;
    } else {
      const Number n = parseNumber(format_, pos_, end);
      f_.prec = n.value;
      f_.prec_present = true;  // "%.d" means precision 0
      pos_ = n.end;
    }
  }

  if (!after_index) argNumber();
}

// "%!(EXTRA string=x, int=5)": arguments no directive used.
void Printer::printExtra() {
  f_ = Flags{};
  out_ += "%!(EXTRA ";
  for (std::size_t k = arg_num_; k < args_.size(); ++k) {
    if (k > arg_num_) out_ += ", ";
    if (std::holds_alternative<FmtArg::Nil>(args_[k].value())) {
      out_ += "<nil>";
    } else {
      out_ += args_[k].type_name();
      out_ += '=';
      printArg(args_[k], 'v');
    }
  }
  out_ += ')';
}

void Printer::printArg(const FmtArg& arg, char32_t verb) {
  arg_ = &arg;
  if (verb == 'T') {
    fmtS(arg.type_name());
    return;
  }
  std::visit([&](const auto& v) { printValue(v, verb); }, arg.value());
}

void Printer::printValue(FmtArg::Nil, char32_t verb) {
  if (verb == 'v') {
    pad("<nil>");
  } else {
    badVerb(verb);
  }
}

void Printer::printValue(bool b, char32_t verb) {
  if (verb == 'v' || verb == 't') {
    pad(b ? "true" : "false");
  } else {
    badVerb(verb);
  }
}

void Printer::printValue(double v, char32_t verb) {
  switch (verb) {
    case 'v': fmtFloat(v, 'g', -1); break;
    case 'g':
    case 'G': fmtFloat(v, static_cast<char>(verb), -1); break;
    case 'e':
    case 'E':
    case 'f':
    case 'F': fmtFloat(v, static_cast<char>(verb), 6); break;
    default: badVerb(verb);
  }
}

void Printer::printValue(const FmtArg::OwnedText& t, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q': fmtString(t.text, verb == 'v' ? 's' : verb); break;
    default: badVerb(verb);
  }
}

void Printer::printValue(const FmtArg::Strings& list, char32_t verb) {
  const FmtArg* const whole = arg_;
  if (f_.sharp_v) {
    out_ += "[]string{";
  } else {
    out_ += '[';
  }
  bool first = true;
  for (const std::string& item : *list.items) {
    if (!first) out_ += f_.sharp_v ? ", " : " ";
    first = false;
    const FmtArg element(item);
    printArg(element, verb);
  }
  out_ += f_.sharp_v ? '}' : ']';
  arg_ = whole;
}

void Printer::printValue(FmtArg::Time t, char32_t verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q': fmtString(FormatLocalTime(t), verb == 'v' ? 's' : verb); break;
    default: badVerb(verb);
  }
}

// "%!d(string=abc)": the verb does not fit the argument; the value follows in its %v form.
void Printer::badVerb(char32_t verb) {
  const FmtArg& arg = *arg_;
  out_ += "%!";
  appendRune(out_, verb);
  out_ += '(';
  if (std::holds_alternative<FmtArg::Nil>(arg.value())) {
    out_ += "<nil>";
  } else {
    out_ += arg.type_name();
    out_ += '=';
    printArg(arg, 'v');
  }
  out_ += ')';
}

void Printer::fmtString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      break;
    case 's': fmtS(s); break;
    case 'x': fmtSx(s, kLowerDigits); break;
    case 'X': fmtSx(s, kUpperDigits); break;
    case 'q': fmtQ(s); break;
    default: badVerb(verb);
  }
}

std::string_view Printer::truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  std::size_t n = 0;
  for (int runes = 0; n < s.size() && runes < f_.prec; ++runes) n += decodeRune(s.substr(n)).size;
  return s.substr(0, n);
}

void Printer::pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    out_ += s;
    return;
  }
  const int fill = f_.wid - runeCount(s);
  if (f_.minus) {
    out_ += s;
    writePadding(fill);
  } else {
    writePadding(fill);
    out_ += s;
  }
}

void Printer::fmtQ(std::string_view s) {
  s = truncate(s);
  std::string quoted;
  if (f_.sharp && canBackquote(s)) {
    quoted.reserve(s.size() + 2);
    quoted += '`';
    quoted += s;
    quoted += '`';
  } else {
    appendQuoted(quoted, s, f_.plus);
  }
  pad(quoted);
}

// Hex of the bytes of a text: "%x", with '#' a leading 0x, with ' ' every byte apart.
void Printer::fmtSx(std::string_view s, std::string_view digits) {
  std::size_t length = s.size();
  if (f_.prec_present && static_cast<std::size_t>(f_.prec) < length)
    length = static_cast<std::size_t>(f_.prec);
  if (length == 0) {
    if (f_.wid_present) writePadding(f_.wid);
    return;
  }
  std::size_t width = 2 * length;
  if (f_.space) {
    if (f_.sharp) width *= 2;
    width += length - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  const int fill = f_.wid_present ? f_.wid - static_cast<int>(width) : 0;
  if (!f_.minus) writePadding(fill);
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (f_.minus) writePadding(fill);
}

void Printer::fmtInteger(std::uint64_t v, bool is_signed, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        // %#v of an unsigned number is Go syntax: 0x...
        const bool sharp = f_.sharp;
        f_.sharp = true;
        integer(v, 16, false, verb, kLowerDigits);
        f_.sharp = sharp;
      } else {
        integer(v, 10, is_signed, verb, kLowerDigits);
      }
      break;
    case 'd': integer(v, 10, is_signed, verb, kLowerDigits); break;
    case 'b': integer(v, 2, is_signed, verb, kLowerDigits); break;
    case 'o':
    case 'O': integer(v, 8, is_signed, verb, kLowerDigits); break;
    case 'x': integer(v, 16, is_signed, verb, kLowerDigits); break;
    case 'X': integer(v, 16, is_signed, verb, kUpperDigits); break;
    case 'c': {
      std::string text;
      appendRune(text, v > kMaxRune ? kRuneError : static_cast<char32_t>(v));
      pad(text);
      break;
    }
    case 'q': fmtQuotedRune(v); break;
    case 'U': fmtUnicode(v); break;
    default: badVerb(verb);
  }
}

// Sign, prefix, leading zeros (from the precision, or from the width with '0') and digits,
// padded with blanks to the width.
void Printer::integer(std::uint64_t u, unsigned base, bool is_signed, char32_t verb,
                      std::string_view digits) {
  const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
  if (negative) u = 0 - u;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // "%.0d" of zero prints nothing but the padding
      const bool zero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  std::array<char, 64> buf{};
  std::size_t start = buf.size();
  do {
    buf[--start] = digits[u % base];
    u /= base;
  } while (u != 0);
  const int length = static_cast<int>(buf.size() - start);
  int zeros = std::max(prec - length, 0);
  std::string_view prefix;
  if (f_.sharp) {
    if (base == 2) prefix = "0b";
    if (base == 8 && zeros == 0 && buf[start] != '0') zeros = 1;
    if (base == 16) prefix = digits[16] == 'x' ? "0x" : "0X";
  }
  if (verb == 'O') prefix = "0o";
  char sign = 0;
  if (negative) {
    sign = '-';
  } else if (f_.plus) {
    sign = '+';
  } else if (f_.space) {
    sign = ' ';
  }

  const int total = (sign != 0 ? 1 : 0) + static_cast<int>(prefix.size()) + zeros + length;
  const int fill = f_.wid_present ? f_.wid - total : 0;
  // Zero padding is already in `zeros`; the rest of the width is blanks.
  if (!f_.minus && fill > 0) out_.append(static_cast<std::size_t>(fill), ' ');
  if (sign != 0) out_ += sign;
  out_ += prefix;
  out_.append(static_cast<std::size_t>(zeros), '0');
  out_.append(buf.data() + start, static_cast<std::size_t>(length));
  if (f_.minus && fill > 0) out_.append(static_cast<std::size_t>(fill), ' ');
}

// "%U": U+0041, with '#' also the character: U+0041 'A'.
void Printer::fmtUnicode(std::uint64_t u) {
  std::string text = "U+";
  std::array<char, 16> buf{};
  std::size_t start = buf.size();
  const std::uint64_t code = u;
  do {
    buf[--start] = kUpperDigits[u & 0xF];
    u >>= 4;
  } while (u != 0);
  const int length = static_cast<int>(buf.size() - start);
  const int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
  text.append(static_cast<std::size_t>(std::max(prec - length, 0)), '0');
  text.append(buf.data() + start, static_cast<std::size_t>(length));
  if (f_.sharp && code <= kMaxRune && isPrint(static_cast<char32_t>(code))) {
    text += " '";
    appendRune(text, static_cast<char32_t>(code));
    text += '\'';
  }
  const bool zero = f_.zero;
  f_.zero = false;
  pad(text);
  f_.zero = zero;
}

// "%q" of a number: a character literal such as 'A'.
void Printer::fmtQuotedRune(std::uint64_t u) {
  char32_t r = u > kMaxRune ? kRuneError : static_cast<char32_t>(u);
  if (!validRune(r)) r = kRuneError;
  std::string text = "'";
  appendEscapedRune(text, r, '\'', f_.plus);
  text += '\'';
  pad(text);
}

void Printer::fmtFloat(double v, char format, int prec) {
  if (f_.prec_present) prec = f_.prec;
  const bool is_float32 = arg_ != nullptr && arg_->type_name() == "float32";
  // The number with its sign in front, '+' when positive.
  std::string num = "+";
  appendFloat(num, v, format, prec, is_float32);
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not numbers to pad with zeros.
    const bool zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // The sign goes before any zero padding.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      writePadding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

}  // namespace

std::string Format(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  Printer(out).run(format, args);
  return out;
}

std::string ToText(const FmtArg& arg) {
  std::string out;
  Printer(out).printArg(arg, 'v');
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text, false);
  return out;
}

std::string FormatLocalTime(FmtArg::Time t) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto since_epoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, so that a moment before the epoch has its fraction counted forward from a second.
  const auto whole = std::chrono::floor<seconds>(since_epoch);
  const auto nanos = (since_epoch - whole).count();
  const auto tt = static_cast<std::time_t>(whole.count());
  std::tm tm{};
  localtime_r(&tt, &tm);

  std::string out;
  out.reserve(48);
  const int year = tm.tm_year + 1900;
  if (year < 0) out += '-';
  appendDecimal(out, std::abs(year), 4);
  out += '-';
  appendDecimal(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDecimal(out, tm.tm_mday, 2);
  out += ' ';
  appendDecimal(out, tm.tm_hour, 2);
  out += ':';
  appendDecimal(out, tm.tm_min, 2);
  out += ':';
  appendDecimal(out, tm.tm_sec, 2);
  if (nanos != 0) {
    out += '.';
    appendDecimal(out, nanos, 9);
    while (out.back() == '0') out.pop_back();
  }
  const long offset = tm.tm_gmtoff / 60;  // whole minutes
  std::string zone(1, offset < 0 ? '-' : '+');
  appendDecimal(zone, std::labs(offset) / 60, 2);
  appendDecimal(zone, std::labs(offset) % 60, 2);
  out += ' ';
  out += zone;
  out += ' ';
  // Without an abbreviation the offset stands in for it.
  out += tm.tm_zone != nullptr && *tm.tm_zone != '\0' ? std::string_view(tm.tm_zone) : zone;
  return out;
}

}  // namespace kelvo::util
