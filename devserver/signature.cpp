/*
 * Builds and checks the URL token: the checker splits it after the eight digits, recomputes those
 * from the salt, the expiry text and the path, and looks at the clock only once they match.
 */
#include "devserver/signature.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include "util/format.hpp"
#include "util/md5.hpp"

namespace kelvo::devserver {

namespace {

constexpr std::size_t kDigits = 8;

}  // namespace

std::string SignatureDigits(std::string_view salt, std::string_view expiry, std::string_view path) {
  return util::Md5Hex(util::Sprintf("%s&%s&%s", salt, expiry, path)).substr(12, kDigits);
}

util::MaybeError CheckSignature(std::string_view salt, std::string_view path, std::string_view upt,
                                std::chrono::system_clock::time_point now) {
  // A token of exactly eight characters has no expiry and is refused here too; with anything
  // shorter, substr(kDigits) would throw.
  if (upt.size() <= kDigits) return util::Errorf("signature %q is too short", upt);
  const std::string_view digits = upt.substr(0, kDigits);
  const std::string_view expiry = upt.substr(kDigits);
  // Only plain decimal digits: from_chars alone would take a leading minus sign.
  std::int64_t expirySeconds = 0;
  const auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), expirySeconds);
  if (!std::ranges::all_of(expiry, [](char c) { return c >= '0' && c <= '9'; }) ||
      ec != std::errc{} || end != expiry.data() + expiry.size()) {
    return util::Errorf("signature %q: expiry %q is not a number of seconds", upt, expiry);
  }
  // The digest covers the expiry as text, so "0100" and "100" need different digits.
  if (digits != SignatureDigits(salt, expiry, path)) {
    return util::Errorf("signature %q does not match", upt);
  }
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compared in whole seconds: with expiry 100, a clock at 100.9 counts as 100 and passes, while
  // 101 fails.
  if (expirySeconds < nowSeconds) return util::Errorf("signature %q has expired", upt);
  return std::nullopt;
}

}  // namespace kelvo::devserver
