// One client's control connection: the answer to its Auth, its tunnels, the proxy connections
// asked for, the pongs, and the faults the admin interface switches on.
//
// Runs on the connection's strand. Several coroutines write on it (the read loop's pongs,
// ReqProxy asked for by public connections, fault frames); they share its FramedConn, which keeps
// their frames whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "conn/logged_conn.hpp"
#include "devserver/faults.hpp"
#include "msg/framed_conn.hpp"
#include "msg/msg.hpp"

namespace kelvo::devserver {

struct ServerState;

class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  // `auth` is the connection's first message.
  ControlSession(std::shared_ptr<ServerState> state, std::shared_ptr<conn::LoggedConn> conn,
                 msg::Auth auth);
  ControlSession(const ControlSession&) = delete;
  ControlSession& operator=(const ControlSession&) = delete;

  // Answers the Auth and serves the connection until it ends, then closes it.
  static boost::asio::awaitable<void> Run(std::shared_ptr<ControlSession> self);

  // From any thread: `count` ReqProxy; the frames the current faults ask for; close now.
  void RequestProxies(std::size_t count);
  void SendFaultFrames();
  void Drop();

  const std::string& ClientId() const { return clientId_; }
  const msg::Auth& AuthMsg() const { return auth_; }
  // Index into Config::accounts; only sessions with an account are registered.
  std::size_t Account() const { return account_.value_or(0); }

 private:
  static boost::asio::awaitable<bool> writeReqProxies(std::shared_ptr<ControlSession> self,
                                                      std::size_t count);
  static boost::asio::awaitable<void> writeFaultFrames(std::shared_ptr<ControlSession> self,
                                                       FaultSet faults);

  boost::asio::awaitable<bool> answerAuth(const FaultSet& faults);
  boost::asio::awaitable<bool> announceTunnels(const FaultSet& faults);
  boost::asio::awaitable<void> serve();

  // Every write of the session goes through these; after an oversized length prefix nothing
  // more is written, as that fault promises (silenced_).
  template <class R>
  boost::asio::awaitable<bool> write(const R& record);
  boost::asio::awaitable<void> faultFrames(const FaultSet& faults);

  const std::shared_ptr<ServerState> state_;
  const std::shared_ptr<conn::LoggedConn> conn_;
  msg::FramedConn framed_{conn_};
  const msg::Auth auth_;
  const std::optional<std::size_t> account_;
  const std::string clientId_;
  bool silenced_ = false;  // on the strand
};

}  // namespace kelvo::devserver
