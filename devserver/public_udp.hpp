// The public UDP socket of a udp tunnel. Its datagrams travel to the tunnel's client on one
// carrier at a time: a proxy connection started with ConnectionProtocol "udp". The first datagram
// opens it; each public datagram goes as UdpPacket {content, src: the sender, dst: this socket's
// address}; each UdpPacket from the client is sent from this socket to its dst. When the carrier
// ends, the next datagram opens a new one.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "conn/addr.hpp"
#include "devserver/proxy_job.hpp"
#include "util/error.hpp"

namespace kelvo::devserver {

struct ServerState;

class PublicUdp : public std::enable_shared_from_this<PublicUdp> {
 public:
  // Binds 127.0.0.1:`port` (0: an ephemeral one) for ServerState::tunnels[`tunnel`].
  static std::expected<std::shared_ptr<PublicUdp>, util::Error> Bind(
      boost::asio::io_context& ioc, std::shared_ptr<ServerState> state, std::size_t tunnel,
      std::uint16_t port);

  PublicUdp(std::shared_ptr<ServerState> state, std::size_t tunnel,
            boost::asio::ip::udp::socket socket);
  PublicUdp(const PublicUdp&) = delete;
  PublicUdp& operator=(const PublicUdp&) = delete;

  void Start();
  // From any thread.
  void Stop();

  std::uint16_t Port() const { return address_.port; }

 private:
  struct Datagram {
    boost::asio::ip::udp::endpoint peer;  // the sender, or where it goes
    std::string bytes;
  };
  using Queue =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Datagram)>;
  // The public datagrams on their way to one carrier; closed when the carrier ends.
  struct Carrier {
    explicit Carrier(const boost::asio::any_io_executor& executor);
    void End();
    Queue inbound;
    std::atomic<bool> ended{false};
  };

  static boost::asio::awaitable<void> receiveLoop(std::shared_ptr<PublicUdp> self);
  static boost::asio::awaitable<void> sendLoop(std::shared_ptr<PublicUdp> self);
  static boost::asio::awaitable<void> openCarrier(std::shared_ptr<PublicUdp> self,
                                                  std::shared_ptr<Carrier> carrier,
                                                  std::string firstSender);
  static boost::asio::awaitable<void> carry(std::shared_ptr<PublicUdp> self,
                                            std::shared_ptr<Carrier> carrier, ProxyLink link);
  boost::asio::awaitable<void> toClient(Carrier& carrier, conn::Conn& proxy);
  boost::asio::awaitable<void> fromClient(conn::Conn& proxy);

  const std::shared_ptr<ServerState> state_;
  const std::size_t tunnel_;
  boost::asio::ip::udp::socket socket_;  // its executor is a strand: the loops' and carrier_'s
  conn::Addr address_;                   // 127.0.0.1:port, the dst of our packets
  Queue outbound_;                       // the client's datagrams, to be sent from socket_
  std::shared_ptr<Carrier> carrier_;
};

}  // namespace kelvo::devserver
