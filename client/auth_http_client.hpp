// The HTTPS client of one login attempt: one POST on a connection of its own, direct or through
// an HTTP/HTTPS proxy, over the client's own connections (conn::Dial, conn::DialHttpProxy and
// their TLS layer). It runs on an io_context of its own, since the login comes before the
// client's threads exist; no connection or TLS session carries over from one attempt to the next.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kelvo::client {

// How long each step of an exchange may take. Through a proxy, `connect` covers reaching the
// account service: the connection to the proxy (its TLS handshake too, for an https proxy) and
// the proxy's answer to CONNECT. `handshake` is the TLS handshake with the account service;
// `exchange` bounds everything, from dialling to the end of the answer's body.
struct AuthLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds exchange{30'000};
};

// Redirects are followed as the platform's HTTP client does: 307 and 308 repeat the POST with its
// body, 301, 302 and 303 become a GET without one; at most kMaxRedirects of them, and only to
// https (the tokens travel in the body). A redirect without a Location is the answer itself.
inline constexpr int kMaxRedirects = 10;

// The URL a redirect's `location` names, relative to `base` (an absolute https URL); the
// fragment is dropped.
std::expected<std::string, util::Error> RedirectTarget(const std::string& base,
                                                       const std::string& location);

class AuthHttpClient {
 public:
  struct Response {
    unsigned Status = 0;  // not examined by the login: any answer that decodes counts
    std::string Body;
    std::string Location;  // of a redirect
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // `httpProxy` empty: direct connections. Otherwise the proxy URL, parsed when a request is
  // sent, so that an unusable one fails that request and not the client's making. `roots`
  // checks the account service's certificate (and an https proxy's); none: the host's trusted
  // roots plus the build's extra CA file, loaded for each request.
  explicit AuthHttpClient(std::string httpProxy, AuthLimits limits = {},
                          std::shared_ptr<boost::asio::ssl::context> roots = nullptr);

  // POSTs `body` to the https `url` with `headers` after Host, and reads the whole answer,
  // gzip-decoded when it comes compressed, following redirects (above). Errors read
  // "Post \"<url without query>\": <why>" ("Get" after a redirect that changed the method).
  std::expected<Response, util::Error> Post(const std::string& url, const Headers& headers,
                                            std::string_view body) const;

 private:
  // One request and its answer, redirect or not.
  std::expected<Response, util::Error> once(const char* method, const std::string& url,
                                            const Headers& headers, std::string_view body) const;

  std::string proxy_;
  AuthLimits limits_;
  std::shared_ptr<boost::asio::ssl::context> roots_;
};

}  // namespace kelvo::client
