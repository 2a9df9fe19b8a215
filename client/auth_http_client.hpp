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

class AuthHttpClient {
 public:
  struct Response {
    unsigned Status = 0;  // not examined by the login: any answer that decodes counts
    std::string Body;
  };
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // `httpProxy` empty: direct connections. Otherwise the proxy URL, parsed when a request is
  // sent, so that an unusable one fails that request and not the client's making. `roots`
  // checks the account service's certificate (and an https proxy's); none: the host's trusted
  // roots plus the build's extra CA file, loaded for each request.
  explicit AuthHttpClient(std::string httpProxy, AuthLimits limits = {},
                          std::shared_ptr<boost::asio::ssl::context> roots = nullptr);

  // POSTs `body` to the https `url` with `headers` after Host, and reads the whole answer,
  // gzip-decoded when it comes compressed. Errors read "Post \"<url without query>\": <why>".
  std::expected<Response, util::Error> Post(const std::string& url, const Headers& headers,
                                            std::string_view body) const;

 private:
  std::string proxy_;
  AuthLimits limits_;
  std::shared_ptr<boost::asio::ssl::context> roots_;
};

}  // namespace kelvo::client
