// Connections to the tunnel server through an HTTP or HTTPS proxy, with a CONNECT request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "conn/dial.hpp"
#include "conn/logged_conn.hpp"
#include "conn/tls_config.hpp"
#include "util/error.hpp"
#include "util/url.hpp"

namespace kelvo::conn {

inline constexpr std::chrono::seconds kProxyAnswerTimeout{10};

// The host:port to connect to for a proxy URL: a URL without a port ("http://127.0.0.1") means the
// scheme's own, 80 for http and 443 for https, as browsers and the platform's dialer take it.
std::string ProxyAddress(const util::Url& proxy);

// Dials the proxy of `proxyUrl` ("http://[user[:password]@]host[:port]" or "https://..."), asks it
// with CONNECT for a tunnel to `address`, and layers TLS with `tls` over the tunnel (inside the
// proxy's own TLS for an https proxy); the handshake runs on the first Read or Write.
//
// Comes back in Dial's shape. A proxy connection that was open when the dial failed is closed
// first, so its own log lines end with "Closing" under its id.
//
// An https proxy is checked against the host's root certificates for the proxy's host name;
// `proxyRoots` replaces that store (tests give it their own CA).
//
// Connecting to the proxy keeps Dial's bound; then the proxy has `answerTimeout` to answer the
// CONNECT (for an https proxy, its TLS handshake included): a proxy that accepts and says nothing
// fails the dial with "proxy <host:port> did not answer CONNECT: i/o timeout".
boost::asio::awaitable<DialResult> DialHttpProxy(
    boost::asio::any_io_executor executor, std::string proxyUrl, std::string address,
    std::string type, std::shared_ptr<const TlsConfig> tls,
    std::shared_ptr<boost::asio::ssl::context> proxyRoots = nullptr,
    Clock::duration answerTimeout = kProxyAnswerTimeout);

}  // namespace kelvo::conn
