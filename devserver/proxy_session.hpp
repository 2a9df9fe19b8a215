// One proxy connection, from its RegProxy to its end: idle until a public connection of its
// client needs it (the registry asks for its replacement then), then StartProxy and the job of
// that public connection.
//
// The session's coroutine runs on the connection's strand. Start and Discard are called by the
// public connection that took the session from the registry, from any thread; exactly one of them
// is called for every session taken. The registry discards idle ones beyond the client's pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "conn/logged_conn.hpp"
#include "devserver/proxy_job.hpp"

namespace kelvo::devserver {

struct ServerState;

// How long a public connection waits for a proxy connection.
inline constexpr std::chrono::seconds kProxyWait{10};

class ProxySession : public std::enable_shared_from_this<ProxySession> {
 public:
  // `fd` is the descriptor of the connection's TCP socket (its sending half is shut down through
  // it); `clientId` comes from the RegProxy.
  ProxySession(std::shared_ptr<ServerState> state, std::shared_ptr<conn::LoggedConn> conn, int fd,
               std::string clientId);
  ProxySession(const ProxySession&) = delete;
  ProxySession& operator=(const ProxySession&) = delete;

  static boost::asio::awaitable<void> Run(std::shared_ptr<ProxySession> self);

  // Hands the job over; false (the job is lost) only when the session has ended already.
  bool Start(ProxyJob job);
  // Closes the connection without starting it.
  void Discard();

  const std::string& ClientId() const { return clientId_; }
  conn::Conn& Connection() const { return *conn_; }

 private:
  using Inbox =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ProxyJob)>;

  boost::asio::awaitable<std::optional<ProxyJob>> waitForJob();
  boost::asio::awaitable<void> runJob(ProxyJob job);

  const std::shared_ptr<ServerState> state_;
  const std::shared_ptr<conn::LoggedConn> conn_;
  const int fd_;
  const std::string clientId_;
  Inbox inbox_;
};

// A proxy connection of the account's current client for a public connection, asked for when
// none is idle, within kProxyWait; null when none came. Applies the close_before_start fault.
boost::asio::awaitable<std::shared_ptr<ProxySession>> TakeProxy(ServerState& state,
                                                                std::size_t account);

}  // namespace kelvo::devserver
