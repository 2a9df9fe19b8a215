#include "client/process_udp.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <vector>

#include "conn/close_on_exit.hpp"
#include "conn/dial.hpp"
#include "log/logger.hpp"
#include "msg/framed_conn.hpp"

namespace kelvo::client {

namespace asio = boost::asio;

UdpProcesser::UdpProcesser(conn::ConnPtr tcpConn, mvc::Tunnel tunnel, mvc::Controller& ctl)
    : tcpConn_(std::make_shared<msg::FramedConn>(std::move(tcpConn))),
      tunnel_(std::move(tunnel)),
      localAddr_(tunnel_.LocalAddr),
      ctl_(ctl) {}

asio::awaitable<void> StartUdpConnection(conn::ConnPtr carrier, mvc::Tunnel tunnel,
                                         mvc::Controller& ctl) {
  // Must be owned by a shared_ptr: ReadLoop calls shared_from_this, which throws without one.
  auto processer = std::make_shared<UdpProcesser>(std::move(carrier), std::move(tunnel), ctl);
  co_await processer->Run();
}

asio::awaitable<void> UdpProcesser::Run() { co_await ReadLoop(); }

// Hands out a copy of the pointer, so the lock ends before the caller's wait and a write in
// progress keeps its carrier alive even if UpdateTcpConn swaps it.
std::shared_ptr<msg::FramedConn> UdpProcesser::carrier() const {
  std::shared_lock lock(tcpConnMutex_);
  return tcpConn_;
}

std::pair<conn::ConnPtr, bool> UdpProcesser::GetUdpConn(const std::string& sender) const {
  std::shared_lock lock(mutex_);
  auto it = localUdpConns_.find(sender);
  if (it == localUdpConns_.end()) return {nullptr, false};
  return {it->second, true};
}

void UdpProcesser::SetUdpConn(const std::string& sender, conn::ConnPtr local) {
  std::unique_lock lock(mutex_);
  localUdpConns_[sender] = std::move(local);
}

void UdpProcesser::RemoveUdpConn(const std::string& sender, const conn::ConnPtr& only) {
  std::unique_lock lock(mutex_);
  auto it = localUdpConns_.find(sender);
  // If a sender's socket A was replaced by B, the late cleanup of A finds B stored and leaves it
  // open.
  if (it == localUdpConns_.end() || (only && it->second != only)) return;
  it->second->Close();
  localUdpConns_.erase(it);
}

void UdpProcesser::UpdateTcpConn(conn::ConnPtr carrier) {
  std::unique_lock lock(tcpConnMutex_);
  tcpConn_ = std::make_shared<msg::FramedConn>(std::move(carrier));
}

asio::awaitable<void> UdpProcesser::ReadLoop() {
  const auto tcpConn = carrier();
  const conn::CloseOnExit closeCarrier(tcpConn->Ptr());
  const auto executor = co_await asio::this_coro::executor;

  for (;;) {
    // No time limit: a quiet tunnel keeps its carrier.
    msg::UdpPacket packet;
    if (auto err = co_await tcpConn->ReadMsgOfUDP(packet)) co_return;

    auto [local, found] = GetUdpConn(packet.SrcStr);
    if (!found) {
      auto dialed = co_await conn::DialUdp(executor, localAddr_, "udp");
      if (!dialed) continue;  // the datagram is dropped
      local = *dialed;
      SetUdpConn(packet.SrcStr, local);
    }

    const conn::IoResult sent = co_await local->Write(packet.Content);
    if (sent.ec) {
      // Forget the socket too, so that the sender's next datagram opens a fresh one.
      RemoveUdpConn(packet.SrcStr, local);
      continue;
    }
    // A socket found in the table already has its Forward task; a second one would compete for the
    // same replies.
    if (!found) {
      auto self = shared_from_this();
      // The captured self keeps the table and the mutexes alive for forwarding tasks that outlast
      // ReadLoop.
      ctl_.Go([self, packet, local] { return self->Forward(packet, local); }, executor);
    }
  }
}

asio::awaitable<void> UdpProcesser::Forward(msg::UdpPacket first, conn::ConnPtr local) {
  struct Cleanup {
    UdpProcesser& processer;
    const std::string& sender;
    const conn::ConnPtr& local;
    ~Cleanup() {
      local->Close();
      processer.RemoveUdpConn(sender, local);
    }
  } cleanup{*this, first.SrcStr, local};

  std::vector<char> buffer(kUdpReplyLimit);
  // Each reply is activity: a socket whose service stays silent for the limit is let go.
  local->SetIdleLimit(kUdpSocketIdleLimit);
  for (;;) {
    local->Touch();
    const conn::IoResult read = co_await local->Read(buffer);
    if (read.ec) co_return;

    const msg::UdpPacket reply =
        msg::NewUdpPacket(std::span<const char>(buffer.data(), read.n), local->RemoteAddr(),
                          first.Src);
    const auto tcpConn = carrier();
    if (auto err = co_await tcpConn->WriteMsgUDP(reply)) {
      log::Debug("Tunnel , write to work connection for udp error: %v", *err);
      co_return;
    }
  }
}

}  // namespace kelvo::client
