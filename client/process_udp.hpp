// A UDP tunnel's carrier: a proxy connection that carries datagrams as messages. Each remote
// sender gets a local UDP socket of its own, connected to the tunnel's local service, so the
// service sees a distinct peer per sender and each socket's replies go back to its own sender.
//
// Threading: the read loop and every forwarding task run on the carrier's strand. The locks
// guard the socket table and the carrier all the same, and are never held across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "client/mvc/controller.hpp"
#include "client/mvc/tunnel.hpp"
#include "conn/conn.hpp"
#include "msg/framed_conn.hpp"
#include "msg/msg.hpp"

namespace kelvo::client {

inline constexpr std::chrono::seconds kUdpSocketIdleLimit{300};
inline constexpr std::size_t kUdpReplyLimit = 32767;

class UdpProcesser : public std::enable_shared_from_this<UdpProcesser> {
 public:
  UdpProcesser(conn::ConnPtr tcpConn, mvc::Tunnel tunnel, mvc::Controller& ctl);

  // Runs ReadLoop; returns when the carrier fails.
  boost::asio::awaitable<void> Run();
  boost::asio::awaitable<void> ReadLoop();
  // Returns the replies of one local socket to the sender of `first`.
  boost::asio::awaitable<void> Forward(msg::UdpPacket first, conn::ConnPtr local);

  std::pair<conn::ConnPtr, bool> GetUdpConn(const std::string& sender) const;
  void SetUdpConn(const std::string& sender, conn::ConnPtr local);
  // Closes and forgets the sender's socket; with `only`, only while that one is still stored.
  void RemoveUdpConn(const std::string& sender, const conn::ConnPtr& only = nullptr);
  void UpdateTcpConn(conn::ConnPtr carrier);

 private:
  std::shared_ptr<msg::FramedConn> carrier() const;

  // The forwarding tasks all write on it.
  std::shared_ptr<msg::FramedConn> tcpConn_;
  mvc::Tunnel tunnel_;
  std::string localAddr_;
  std::map<std::string, conn::ConnPtr> localUdpConns_;
  mutable std::shared_mutex mutex_;         // guards localUdpConns_
  mutable std::shared_mutex tcpConnMutex_;  // guards tcpConn_
  mvc::Controller& ctl_;
};

// Carries the datagrams of `tunnel` over `carrier`, a proxy connection whose StartProxy asked for
// them, until the carrier fails.
boost::asio::awaitable<void> StartUdpConnection(conn::ConnPtr carrier, mvc::Tunnel tunnel,
                                                mvc::Controller& ctl);

}  // namespace kelvo::client
