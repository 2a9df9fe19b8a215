#include "client/views/web/page_policy.hpp"

#include <cstdint>
#include <cstdio>

#include "util/id.hpp"

namespace kelvo::views::web {

std::string ContentSecurityPolicy(std::string_view nonce) {
  std::string scripts = "script-src 'self'";
  if (!nonce.empty()) scripts.append(" 'nonce-").append(nonce).append("'");
  return "default-src 'self'; " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
}

std::string NewScriptNonce() {
  std::string out;
  for (int half = 0; half < 2; ++half) {
    const auto seed = util::RandomSeed();
    if (!seed) return "";
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(static_cast<std::uint64_t>(*seed)));
    out += hex;
  }
  return out;
}

}  // namespace kelvo::views::web
