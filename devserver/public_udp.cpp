/*
 * Relays datagrams between one public UDP socket and the tunnel's client. receiveLoop queues each
 * datagram on the current carrier, opening one if needed; openCarrier obtains a proxy session,
 * whose job, carry, moves datagrams both ways; what the client sends back goes through outbound_
 * to sendLoop, which alone writes to the socket. The loops and carrier_ stay on the socket's
 * strand while the job runs on the proxy connection's, so the two sides meet in the queues and the
 * ended flag.
 */
#include "devserver/public_udp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <utility>
#include <vector>

#include "devserver/proxy_session.hpp"
#include "devserver/server_state.hpp"
#include "log/logger.hpp"
#include "msg/udp.hpp"
#include "util/format.hpp"
#include "util/no_throw.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Datagrams waiting for a carrier (or for the socket); beyond that the sender waits, and the
// kernel drops what does not fit its buffer, as UDP may.
constexpr std::size_t kQueueDepth = 1024;
// A UDP length field has 16 bits, so no datagram exceeds 65535 bytes and none is cut short in a
// buffer of 65536.
constexpr std::size_t kMaxDatagram = 64 * 1024;

// Ends the carrier when the job that owns it is destroyed, run or not.
struct CarrierEnd {
  std::function<void()> end;
  CarrierEnd(const CarrierEnd&) = delete;
  // The source is emptied explicitly, as a moved-from std::function need not be; otherwise the
  // husk left by moving the job could end the carrier early.
  CarrierEnd(CarrierEnd&& other) noexcept : end(std::exchange(other.end, nullptr)) {}
  explicit CarrierEnd(std::function<void()> f) : end(std::move(f)) {}
  ~CarrierEnd() {
    if (end) end();
  }
};

conn::Addr addrOf(const udp::endpoint& endpoint) {
  return conn::Addr{"udp", endpoint.address(), endpoint.port()};
}

}  // namespace

PublicUdp::Carrier::Carrier(const asio::any_io_executor& executor)
    : inbound(executor, kQueueDepth) {}

void PublicUdp::Carrier::End() {
  // The flag goes first, so a sender woken by the close already finds the carrier ended. Several
  // paths may call this for one carrier; repeating it changes nothing.
  ended = true;
  inbound.close();
}

std::expected<std::shared_ptr<PublicUdp>, util::Error> PublicUdp::Bind(
    asio::io_context& ioc, std::shared_ptr<ServerState> state, std::size_t tunnel,
    std::uint16_t port) {
  udp::socket socket(asio::make_strand(ioc));
  const udp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) {
    return std::unexpected(util::Errorf("tunnel %s: listen udp 127.0.0.1:%d: %s",
                                        state->tunnels.at(tunnel).name, port, ec.message()));
  }
  return std::make_shared<PublicUdp>(std::move(state), tunnel, std::move(socket));
}

PublicUdp::PublicUdp(std::shared_ptr<ServerState> state, std::size_t tunnel, udp::socket socket)
    : state_(std::move(state)),
      tunnel_(tunnel),
      socket_(std::move(socket)),
      outbound_(socket_.get_executor(), kQueueDepth) {
  error_code ec;
  const auto local = socket_.local_endpoint(ec);
  if (!ec) address_ = addrOf(local);
}

// Needs a shared_ptr owner. Each loop holds a reference, so the object lives on until Stop makes
// both return.
void PublicUdp::Start() {
  log::Info("udp tunnel %s listening on %s", state_->tunnels.at(tunnel_).name, address_);
  asio::co_spawn(socket_.get_executor(), receiveLoop(shared_from_this()), asio::detached);
  asio::co_spawn(socket_.get_executor(), sendLoop(shared_from_this()), asio::detached);
}

void PublicUdp::Stop() {
  // Posted because the socket and carrier_ belong to the strand. Closing the socket ends
  // receiveLoop, closing outbound_ ends sendLoop.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->socket_.close(ignored);
    self->outbound_.close();
    if (self->carrier_) self->carrier_->End();
  });
}

asio::awaitable<void> PublicUdp::receiveLoop(std::shared_ptr<PublicUdp> self) {
  std::vector<char> buffer(kMaxDatagram);
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] =
        co_await self->socket_.async_receive_from(asio::buffer(buffer), sender, util::kNoThrow);
    // Only a closed socket ends the loop; after other receive errors it waits for the next
    // datagram.
    if (!self->socket_.is_open()) co_return;
    if (ec) {
      log::Info("udp tunnel %s: receive: %s", self->state_->tunnels.at(self->tunnel_).name,
                ec.message());
      continue;
    }
    // The carrier is usable at once: datagrams queue in it while openCarrier still waits for a
    // proxy connection.
    if (!self->carrier_ || self->carrier_->ended) {
      self->carrier_ = std::make_shared<Carrier>(self->socket_.get_executor());
      asio::co_spawn(self->socket_.get_executor(),
                     openCarrier(self, self->carrier_, addrOf(sender).String()), asio::detached);
    }
    const std::shared_ptr<Carrier> carrier = self->carrier_;
    const error_code ok;
    Datagram datagram{sender, std::string(buffer.data(), n)};
    // A full queue suspends this loop; End closes the channel and so releases it with an error.
    auto [queueEc] =
        co_await carrier->inbound.async_send(ok, std::move(datagram), util::kNoThrow);
    if (queueEc) log::Info("udp datagram from %s lost: its carrier ended", addrOf(sender));
  }
}

asio::awaitable<void> PublicUdp::sendLoop(std::shared_ptr<PublicUdp> self) {
  for (;;) {
    auto [ec, datagram] = co_await self->outbound_.async_receive(util::kNoThrow);
    if (ec) co_return;
    auto [sendEc, n] = co_await self->socket_.async_send_to(asio::buffer(datagram.bytes),
                                                             datagram.peer, util::kNoThrow);
    static_cast<void>(n);
    if (sendEc) log::Info("udp send to %s: %s", addrOf(datagram.peer), sendEc.message());
  }
}

asio::awaitable<void> PublicUdp::openCarrier(std::shared_ptr<PublicUdp> self,
                                             std::shared_ptr<Carrier> carrier,
                                             std::string firstSender) {
  const PublicTunnel& tunnel = self->state_->tunnels.at(self->tunnel_);
  log::Info("udp tunnel %s: opening a carrier for %s", tunnel.name, firstSender);
  const std::shared_ptr<ProxySession> proxy = co_await TakeProxy(*self->state_, tunnel.account);
  if (!proxy) {
    log::Info("udp tunnel %s: no proxy connection within %d s for a carrier", tunnel.name,
              kProxyWait.count());
    // Lets the next datagram try again with a new carrier; those queued here are lost.
    carrier->End();
    co_return;
  }
  ProxyJob job;
  job.start.Url = tunnel.url;
  // Names just the sender that opened the carrier; others share it, and each packet has its own
  // src.
  job.start.ClientAddr = std::move(firstSender);
  job.start.ConnectionProtocol = "udp";
  // The guard lives in the job, so a job that is dropped without being run still ends the carrier.
  job.run = [self, carrier, end = CarrierEnd([carrier] { carrier->End(); })](ProxyLink link) {
    return carry(self, carrier, std::move(link));
  };
  if (!proxy->Start(std::move(job)))
    proxy->Connection().Info("Proxy connection ended before its start");
}

asio::awaitable<void> PublicUdp::carry(std::shared_ptr<PublicUdp> self,
                                       std::shared_ptr<Carrier> carrier, ProxyLink link) {
  // The first direction to stop cancels the other. Both borrow the carrier and the connection,
  // which this frame keeps alive.
  co_await (self->toClient(*carrier, link.conn) || self->fromClient(link.conn));
  carrier->End();
  link.conn.Info("udp carrier ended");
}

asio::awaitable<void> PublicUdp::toClient(Carrier& carrier, conn::Conn& proxy) {
  for (;;) {
    auto [ec, datagram] = co_await carrier.inbound.async_receive(util::kNoThrow);
    if (ec) co_return;
    // A datagram from port 5000 to a socket on port 7000 travels with src port 5000 and dst port
    // 7000; the client's reply must carry port 5000 in its dst.
    const conn::Addr src = addrOf(datagram.peer);
    const msg::UdpPacket packet = msg::NewUdpPacket(datagram.bytes, src, address_);
    const util::MaybeError error = co_await msg::WriteMsgUDP(proxy, packet);
    if (error) {
      proxy.Info("Failed to write a UdpPacket: %v", *error);
      co_return;
    }
  }
}

asio::awaitable<void> PublicUdp::fromClient(conn::Conn& proxy) {
  for (;;) {
    msg::UdpPacket packet;
    const util::MaybeError error = co_await msg::ReadMsgOfUDP(proxy, packet);
    if (error) {
      proxy.Info("udp carrier read: %v", *error);
      co_return;
    }
    // The address is dereferenced below, so a packet without one is skipped while the carrier goes
    // on.
    if (!packet.Dst.ip) {
      proxy.Info("UdpPacket without a destination dropped (dst %q)", packet.DstStr);
      continue;
    }
    const error_code ok;
    Datagram datagram{udp::endpoint(*packet.Dst.ip, packet.Dst.port), std::move(packet.Content)};
    // outbound_ is shared by successive carriers. While it is full this waits, and nothing more is
    // read from the client.
    auto [ec] = co_await outbound_.async_send(ok, std::move(datagram), util::kNoThrow);
    if (ec) co_return;
  }
}

}  // namespace kelvo::devserver
