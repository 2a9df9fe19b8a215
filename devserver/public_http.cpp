/*
 * Reads the first request head of a public connection, looks its host up among the tunnels of that
 * listener and passes the connection, with every byte read so far, to a proxy session of the
 * tunnel's account. Until that hand-over ServePublicHttp owns the PublicConn and must end it
 * itself: by a short answer (400, 404, 502), or by a bare close when no request head came. After
 * Start the relay runs as the session's job and this coroutine is done.
 */
#include "devserver/public_http.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "conn/errors.hpp"
#include "devserver/http_head.hpp"
#include "devserver/proxy_session.hpp"
#include "devserver/public_conn.hpp"
#include "devserver/relay.hpp"
#include "devserver/server_state.hpp"
#include "util/format.hpp"
#include "util/no_throw.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A peer that has not sent its request head by then is not going to.
constexpr std::chrono::seconds kHeadTimeout{30};
constexpr std::chrono::milliseconds kAnswerLinger{2000};

struct HeadRead {
  std::string data;                 // every byte read
  std::optional<RequestHead> head;  // set once data holds the whole head
  std::string refusal;              // set when data is not a request head
};

// Ends in one of three ways: head set, refusal set, or neither when the handshake failed or the
// stream ended early. In the last case the caller closes without an answer.
asio::awaitable<HeadRead> readHead(PublicConn& pub) {
  HeadRead read;
  if (const auto ec = co_await pub.Handshake()) {
    pub.Info("TLS handshake failed: %s", ec.message());
    co_return read;
  }
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    // All bytes so far are parsed again after each read, so a head that arrives as "GET / HT" and
    // "TP/1.1..." is still recognised once complete.
    auto parsed = ParseRequestHead(read.data);
    if (!parsed) {
      read.refusal = parsed.error().Message();
      co_return read;
    }
    if (*parsed) {
      read.head = std::move(**parsed);
      co_return read;
    }
    const conn::IoResult got = co_await pub.Read(buffer);
    if (got.ec) {
      pub.Info("Connection ended before a whole request head: %s", got.ec.message());
      co_return read;
    }
    read.data.append(buffer.data(), got.n);
  }
}

// An answer of our own; the connection ends with it.
asio::awaitable<void> answer(PublicConn& pub, std::string_view status, std::string_view text) {
  // The length counts the final newline: "Tunnel a.test not found\n" gives 24.
  const std::string response = util::Sprintf(
      "HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
      "Connection: close\r\n\r\n%s",
      status, text.size(), text);
  const conn::IoResult put = co_await pub.Write(response);
  if (put.ec) {
    pub.Close();
    co_return;
  }
  co_await pub.LingeringClose(kAnswerLinger);
}

}  // namespace

asio::awaitable<void> ServePublicHttp(std::shared_ptr<ServerState> state, bool https,
                                      asio::ip::tcp::socket socket) {
  auto pub = std::make_unique<PublicConn>(std::move(socket), https ? state->tls : nullptr);
  pub->Info("Accepted public %s connection from %s", https ? "HTTPS" : "HTTP", pub->Peer());

  asio::steady_timer timer(co_await asio::this_coro::executor, kHeadTimeout);
  // One deadline covers the handshake and all reads together, so a peer sending a byte at a time
  // gains no extra time.
  auto first = co_await (readHead(*pub) || timer.async_wait(util::kNoThrow));
  if (first.index() == 1) {
    pub->Info("No request head within %d s: closing", kHeadTimeout.count());
    pub->Close();
    co_return;
  }
  HeadRead read = std::move(std::get<0>(first));
  if (!read.refusal.empty()) {
    pub->Info("Bad request (%s): 400", read.refusal);
    // answer holds only a view, so the text must live in this frame until the co_await returns.
    const std::string text = read.refusal + "\n";
    co_await answer(*pub, "400 Bad Request", text);
    co_return;
  }
  if (!read.head) {
    pub->Close();
    co_return;
  }

  const auto& hosts = https ? state->httpsHosts : state->httpHosts;
  const auto route = hosts.find(HostName(read.head->host));
  if (route == hosts.end()) {
    pub->Info("No tunnel for host %q: 404", read.head->host);
    const std::string text = util::Sprintf("Tunnel %s not found\n", read.head->host);
    co_await answer(*pub, "404 Not Found", text);
    co_return;
  }
  const PublicTunnel& tunnel = state->tunnels.at(route->second);
  pub->Info("Request for %s goes to %s", read.head->host, tunnel.url);

  const std::shared_ptr<ProxySession> proxy = co_await TakeProxy(*state, tunnel.account);
  if (!proxy) {
    pub->Info("No proxy connection for %s within %d s: 502", tunnel.url, kProxyWait.count());
    const std::string text =
        util::Sprintf("Tunnel %s has no client connection available\n", tunnel.url);
    co_await answer(*pub, "502 Bad Gateway", text);
    co_return;
  }
  // The job takes pub over, which is null here afterwards. If the session has ended, the public
  // connection is lost with the job, so the note goes to the proxy connection's log.
  if (!proxy->Start(StreamJob(tunnel.url, std::move(pub), std::move(read.data)))) {
    proxy->Connection().Info("Proxy connection ended before its start");
  }
}

}  // namespace kelvo::devserver
