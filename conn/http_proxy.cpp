#include "conn/http_proxy.hpp"

#include <array>

#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "conn/proxy_response.hpp"
#include "conn/setup_deadline.hpp"
#include "util/base64.hpp"
#include "util/format.hpp"
#include "util/host_port.hpp"
#include "util/url.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;

namespace {

// No proxy needs more for the few lines it answers a CONNECT with.
constexpr std::size_t kMaxResponseHead = 64 * 1024;

std::shared_ptr<asio::ssl::context> hostRoots() {
  static const auto context = [] {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SetOwnTlsSettings(ctx->native_handle());
    boost::system::error_code ignored;  // an empty store just fails every check
    ctx->set_default_verify_paths(ignored);
    return ctx;
  }();
  return context;
}

std::string connectRequest(const std::string& address, const util::Url& proxy) {
  std::string request = "CONNECT " + address + " HTTP/1.1\r\n";
  request += "Host: " + address + "\r\n";
  request += "User-Agent: Mozilla/5.0 (compatible; tovik)\r\n";
  if (proxy.hasUser) {
    // The credentials as the user wrote them, decoded: a proxy compares the plain user name
    // and password, so their URL escapes must not reach it.
    const std::string credentials =
        proxy.hasPassword ? proxy.user + ":" + proxy.password : proxy.user;
    request += "Proxy-Authorization: Basic " + util::Base64Encode(credentials) + "\r\n";
  }
  request += "\r\n";
  return request;
}

// Reads the proxy's answer up to the empty line that ends its head. It reads a byte at a time:
// the connection's own buffer makes that cheap, and every byte after the head stays buffered in
// the connection, where the TLS layer that follows finds the tunnel server's first record.
asio::awaitable<std::expected<ProxyResponse, util::Error>> readResponse(LoggedConn& conn) {
  ProxyResponse response;
  std::string line;
  std::size_t total = 0;
  while (!response.Done()) {
    std::array<char, 1> byte{};
    const IoResult r = co_await conn.Read(byte);
    if (r.ec) {
      // Whatever the proxy sent before, a head cut short is unexpected.
      const auto ec = r.ec == Errc::eof ? make_error_code(Errc::unexpected_eof) : r.ec;
      co_return std::unexpected(util::Error(ec));
    }
    if (++total > kMaxResponseHead) {
      co_return std::unexpected(util::Error("proxy response head too large"));
    }
    if (byte[0] != '\n') {
      line += byte[0];
      continue;
    }
    if (line.ends_with('\r')) line.pop_back();
    if (auto err = response.Line(line)) co_return std::unexpected(std::move(*err));
    line.clear();
  }
  co_return response;
}

// Sends the CONNECT for `address` and reads the answer, within `answerTimeout`.
asio::awaitable<util::MaybeError> askForTunnel(LoggedConn& conn, const std::string& address,
                                               const util::Url& url,
                                               Clock::duration answerTimeout) {
  const std::string request = connectRequest(address, url);
  // What follows the answer (the tunnel server's own TLS handshake) is bounded by the caller.
  const std::string step = util::Sprintf("proxy %s did not answer CONNECT", conn.RemoteAddr());
  const SetupDeadline answer(conn, answerTimeout, step);
  // A failed write is not acted on here: reading the answer then fails too.
  co_await conn.Write(request);
  auto response = co_await readResponse(conn);
  if (!response) co_return answer.Failure(std::move(response.error()));
  if (response->StatusCode() != 200) {
    co_return util::Errorf("Non-200 response from proxy server: %s", response->Status());
  }
  co_return std::nullopt;
}

}  // namespace

std::string ProxyAddress(const util::Url& proxy) {
  std::string port = proxy.Port();
  if (port.empty()) port = proxy.scheme == "https" ? "443" : "80";
  return util::JoinHostPort(proxy.Hostname(), port);
}

asio::awaitable<DialResult> DialHttpProxy(
    asio::any_io_executor executor, std::string proxy_url, std::string address, std::string type,
    std::shared_ptr<const TlsConfig> tls, std::shared_ptr<asio::ssl::context> proxy_roots,
    Clock::duration answerTimeout) {
  auto url = util::ParseUrl(proxy_url);
  if (!url) co_return std::unexpected(std::move(url.error()));

  std::shared_ptr<const TlsConfig> proxyTls;
  if (url->scheme == "https") {
    proxyTls = std::make_shared<const TlsConfig>(
        TlsConfig{proxy_roots ? std::move(proxy_roots) : hostRoots(), url->Hostname(), nullptr});
  } else if (url->scheme != "http") {
    co_return std::unexpected(
        util::Errorf("Proxy URL scheme must be http or https, got: %s", url->scheme));
  }

  auto dialled = co_await Dial(executor, ProxyAddress(*url), type, std::move(proxyTls));
  if (!dialled) co_return dialled;
  if (auto error = co_await askForTunnel(**dialled, address, *url, answerTimeout)) {
    (*dialled)->Close();
    co_return std::unexpected(std::move(*error));
  }
  if (tls) (*dialled)->StartTLS(std::move(tls));
  co_return dialled;
}

}  // namespace kelvo::conn
