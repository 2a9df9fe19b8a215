/*
 * Builds the notice from the proxy already chosen, and looks at the environment only to explain
 * why there is none.
 */
#include "client/proxy_notice.hpp"

#include "util/format.hpp"
#include "util/url.hpp"

namespace kelvo::client {

std::string ProxyNotice(std::string_view httpProxy, const std::optional<std::string>& environment,
                        std::string_view configPath) {
  if (httpProxy.empty()) {
    // A variable that is set but empty counts as absent.
    if (environment && !environment->empty()) {
      return util::Sprintf(
          "No proxy for the login and the tunnel server: the environment variable http_proxy is "
          "read only when %s exists and is readable",
          configPath);
    }
    return "No proxy for the login and the tunnel server";
  }
  // Start-up has parsed it already and stops on a URL that does not parse.
  const auto url = util::ParseUrl(httpProxy);
  if (!url) return "Proxy for the login and the tunnel server: (unreadable URL)";
  return util::Sprintf("Proxy for the login and the tunnel server: %s://%s%s", url->scheme,
                       url->host, url->hasUser ? " (with credentials)" : "");
}

}  // namespace kelvo::client
