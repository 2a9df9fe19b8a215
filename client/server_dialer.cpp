#include "client/server_dialer.hpp"

#include <boost/asio/this_coro.hpp>

#include "conn/dial.hpp"
#include "conn/http_proxy.hpp"

namespace kelvo::client {

namespace asio = boost::asio;

NetDialer::NetDialer(std::string serverAddr, std::string proxyUrl,
                     std::shared_ptr<const conn::TlsConfig> tls)
    : serverAddr_(std::move(serverAddr)), proxyUrl_(std::move(proxyUrl)), tls_(std::move(tls)) {}

asio::awaitable<std::pair<conn::ConnPtr, util::MaybeError>> NetDialer::Dial(const char* type) {
  using Result = std::pair<conn::ConnPtr, util::MaybeError>;
  const auto executor = co_await asio::this_coro::executor;
  // Two statements, not a ?: of two co_awaits: GCC 12 destroys the result of that twice.
  conn::DialResult dialed;
  if (proxyUrl_.empty()) {
    dialed = co_await conn::Dial(executor, serverAddr_, type, tls_, conn::kDialTimeout,
                                 &serverAddresses_);
  } else {
    dialed = co_await conn::DialHttpProxy(executor, proxyUrl_, serverAddr_, type, tls_);
  }
  if (!dialed) co_return Result{nullptr, std::move(dialed.error())};
  co_return Result{std::move(*dialed), std::nullopt};
}

}  // namespace kelvo::client
