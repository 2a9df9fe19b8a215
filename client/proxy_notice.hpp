// The start-up line that says which proxy the login and the tunnel server's connections use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo::client {

// `httpProxy` is the proxy start-up chose (Options::httpProxy); `environment` the variable
// http_proxy as the process has it. The proxy shows as scheme://host:port, never with its
// credentials. Without a proxy while the variable is set, the line says why it was not taken:
// it is read only when a readable config.ini stands beside the client.
std::string ProxyNotice(std::string_view httpProxy, const std::optional<std::string>& environment,
                        std::string_view configPath);

}  // namespace kelvo::client
