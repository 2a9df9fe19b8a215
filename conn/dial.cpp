#include "conn/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <vector>
#include <utility>

#include "conn/error_text.hpp"
#include "util/format.hpp"
#include "util/host_port.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

template <class Protocol>
using Endpoints = std::vector<typename Protocol::endpoint>;

// "1.2.3.4:80" or "[::1]:80": the endpoint itself, with no trip to the resolver's thread (every
// local connection of a tunnel is dialled this way, on the path to its first byte).
template <class Protocol>
std::optional<typename Protocol::endpoint> literalEndpoint(const std::string& host,
                                                           const std::string& port) {
  error_code not_an_ip;
  const auto ip = asio::ip::make_address(host, not_an_ip);
  if (not_an_ip) return std::nullopt;
  unsigned number = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (err != std::errc{} || end != port.data() + port.size() || number > 65535) return std::nullopt;
  return typename Protocol::endpoint(ip, static_cast<unsigned short>(number));
}

// Resolves "host:port" with the texts of a failed dial: "dial tcp: address x: missing port in
// address", "dial tcp: lookup nowhere.invalid: no such host".
template <class Protocol>
asio::awaitable<std::expected<Endpoints<Protocol>, util::Error>> resolve(
    asio::any_io_executor executor, const std::string& network, const std::string& address) {
  auto split = util::SplitHostPort(address);
  if (!split) co_return std::unexpected(util::Errorf("dial %s: %s", network, split.error()));
  const auto& [host, port] = *split;
  if (auto literal = literalEndpoint<Protocol>(host, port)) co_return Endpoints<Protocol>{*literal};
  typename Protocol::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (ec == asio::error::service_not_found) {
    co_return std::unexpected(
        util::Errorf("dial %s: lookup %s/%s: unknown port", network, network, port));
  }
  if (ec) {
    co_return std::unexpected(
        util::Errorf("dial %s: lookup %s: %s", network, host, SystemErrorText(ec)));
  }
  Endpoints<Protocol> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Connects a socket to the first address of `address` that answers; the first failure is the
// one reported.
template <class Protocol>
asio::awaitable<std::expected<typename Protocol::socket, util::Error>> connect(
    asio::any_io_executor executor, const std::string& network, const std::string& address) {
  auto endpoints = co_await resolve<Protocol>(executor, network, address);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  std::optional<util::Error> first_error;
  for (const auto& endpoint : *endpoints) {
    typename Protocol::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, kNoThrow);
    if (!ec) co_return socket;
    if (!first_error) {
      const Addr remote{network, endpoint.address(), endpoint.port()};
      first_error = util::Errorf("dial %s %s: connect: %s", network, remote, SystemErrorText(ec));
    }
  }
  if (!first_error) first_error = util::Errorf("dial %s %s: no addresses", network, address);
  co_return std::unexpected(std::move(*first_error));
}

}  // namespace

asio::awaitable<DialResult> Dial(asio::any_io_executor executor, std::string address,
                                 std::string type, std::shared_ptr<const TlsConfig> tls) {
  auto socket = co_await connect<asio::ip::tcp>(executor, "tcp", address);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto conn = LoggedConn::WrapTcp(std::move(*socket), type);
  conn->Debug("New connection to: %v", conn->RemoteAddr());
  if (tls) conn->StartTLS(std::move(tls));
  co_return conn;
}

asio::awaitable<DialResult> DialUdp(asio::any_io_executor executor, std::string address,
                                    std::string type) {
  auto socket = co_await connect<asio::ip::udp>(executor, "udp", address);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return LoggedConn::WrapUdp(std::move(*socket), type);
}

}  // namespace kelvo::conn
