// The signed URLs of the account API: the path with an expiry and an MD5 signature over the
// build's salt, the expiry and the path.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kelvo::client {

// The signed URL of an account API path: https://<auth host><path>?_upt=<8 hex digits><expiry>,
// the expiry being `now` plus 5 minutes in Unix seconds.
std::string getOptUrl(std::string_view path);
std::string getOptUrl(std::string_view path, std::chrono::system_clock::time_point now);

// getOptUrl with the host and the salt given, for the tests of the signature.
std::string signedUrl(std::string_view host, std::string_view salt, std::string_view path,
                      std::chrono::system_clock::time_point now);

}  // namespace kelvo::client
