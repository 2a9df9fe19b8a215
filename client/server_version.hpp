// The newest client version that the account service announced at the login.
#pragma once

#include <string>

namespace kelvo::client {

// Empty until a login succeeded. Safe to call from any thread.
std::string ServerVersion();
void SetServerVersion(std::string version);

}  // namespace kelvo::client
