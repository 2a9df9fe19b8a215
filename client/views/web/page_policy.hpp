// What a browser may do with the inspector's answers: the Content-Security-Policy every answer
// carries. The page's own inline scripts run by a nonce made afresh for each page load.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::views::web {

// Scripts only from the inspector itself (and the inline ones holding `nonce`, when given), no
// plug-ins, no other site framing it.
std::string ContentSecurityPolicy(std::string_view nonce);

// 128 bits of the system's cryptographic source as 32 hex digits; an empty string when that
// source fails, and then no inline script runs.
std::string NewScriptNonce();

}  // namespace kelvo::views::web
