/*
 * Holds a client's proxy connection until a public connection needs it, then sends StartProxy and
 * runs the job on it. Run parks the session in the client registry and waits on the inbox; on the
 * other side TakeProxy acquires a session from that registry, and its caller hands over the work
 * with Start or gives the session up with Discard. The registry decides who owns an idle session,
 * which settles the race between a client that leaves and a job that arrives.
 */
#include "devserver/proxy_session.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "devserver/server_state.hpp"
#include "msg/conn.hpp"
#include "util/no_throw.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;

// The inbox has room for one job, so Start succeeds even before the session has begun to wait.
ProxySession::ProxySession(std::shared_ptr<ServerState> state,
                           std::shared_ptr<conn::LoggedConn> conn, int fd, std::string clientId)
    : state_(std::move(state)),
      conn_(std::move(conn)),
      fd_(fd),
      clientId_(std::move(clientId)),
      inbox_(conn_->get_executor(), 1) {}

asio::awaitable<void> ProxySession::Run(std::shared_ptr<ProxySession> self) {
  conn::LoggedConn& conn = *self->conn_;
  ClientRegistry& clients = self->state_->clients;
  if (self->state_->faults.Get().refuseProxy) {
    conn.Info("Fault refuse_proxy: closing the proxy connection of client %s", self->clientId_);
    clients.TurnedAway(self->clientId_);
  } else {
    switch (clients.Park(self)) {
      case ClientRegistry::Parked::unknown:
        conn.Info("RegProxy for unknown client %s: closing", self->clientId_);
        break;
      case ClientRegistry::Parked::surplus:
        conn.Info("Proxy connection of client %s beyond its pool: closing", self->clientId_);
        break;
      case ClientRegistry::Parked::idle:
        conn.Info("Proxy connection of client %s waiting", self->clientId_);
        [[fallthrough]];
      // A session already handed out waits in the same way as an idle one: its job still comes
      // through the inbox.
      case ClientRegistry::Parked::handed: {
        std::optional<ProxyJob> job = co_await self->waitForJob();
        if (job) co_await self->runJob(std::move(*job));
        break;
      }
    }
  }
  // Turned away, without a job or done, the session ends here. Closing the inbox makes a later
  // Start return false.
  conn.Close();
  self->inbox_.close();
}

// False when the inbox is closed or already holds a job; the refused job is destroyed on return,
// with what it owns.
bool ProxySession::Start(ProxyJob job) {
  return inbox_.try_send(boost::system::error_code(), std::move(job));
}

// Closing the inbox wakes a waiting session with an error, so Run finishes without a job.
void ProxySession::Discard() {
  conn_->Close();
  inbox_.close();
}

// While idle the connection has a read pending, so a client that goes away is noticed and its
// connection leaves the idle ones; a client sends nothing before StartProxy.
asio::awaitable<std::optional<ProxyJob>> ProxySession::waitForJob() {
  std::array<char, 1> byte{};
  auto read = asio::co_spawn(conn_->get_executor(), conn_->Read(byte), asio::deferred);
  auto receive = inbox_.async_receive(asio::deferred);
  // The first operation to finish cancels the other, but the group resumes only when both are
  // done, so `byte` is no longer in use and both results can be read.
  auto [order, readFailure, readResult, inboxEc, job] =
      co_await asio::experimental::make_parallel_group(std::move(read), std::move(receive))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  static_cast<void>(order);
  static_cast<void>(readFailure);
  // The inbox is looked at first: a job that arrived wins even if the read ended too.
  if (!inboxEc) co_return std::move(job);

  // True means the session was still idle and is now out of the registry, so no job can follow.
  if (state_->clients.Unpark(*this)) {
    if (readResult.ec) {
      conn_->Info("Idle proxy connection ended: %s", readResult.ec.message());
    } else {
      conn_->Info("Idle proxy connection spoke before StartProxy: closing");
    }
    co_return std::nullopt;
  }
  // A public connection took it at this very moment: it starts or discards it.
  auto [ec, late] = co_await inbox_.async_receive(util::kNoThrow);
  if (ec) co_return std::nullopt;
  co_return std::move(late);
}

asio::awaitable<void> ProxySession::runJob(ProxyJob job) {
  // If this fails, `job` is destroyed on return without having run.
  const util::MaybeError error = co_await msg::WriteMsg(*conn_, job.start);
  if (error) {
    conn_->Info("Failed to write StartProxy: %v", *error);
    co_return;
  }
  conn_->Info("StartProxy %s for %s (%s)", job.start.Url, job.start.ClientAddr,
              job.start.ConnectionProtocol);
  state_->clients.Started(clientId_);
  // The session closes the connection only after the job, so the descriptor is still ours.
  ProxyLink link{*conn_, [fd = fd_] { ::shutdown(fd, SHUT_WR); }};
  co_await job.run(std::move(link));
}

asio::awaitable<std::shared_ptr<ProxySession>> TakeProxy(ServerState& state, std::size_t account) {
  // Fixed once for all rounds, so discarded connections do not extend the wait.
  const auto deadline = ClientRegistry::Clock::now() + kProxyWait;
  bool ask = true;
  for (;;) {
    std::shared_ptr<ProxySession> proxy = co_await state.clients.Acquire(account, deadline, ask);
    // A null proxy means that none came in time. The fault is read anew each round, so once it is
    // switched off the next connection is returned.
    if (!proxy || !state.faults.Get().closeBeforeStart) co_return proxy;
    proxy->Connection().Info("Fault close_before_start: closing before StartProxy");
    proxy->Discard();
    // Every replacement would be closed the same way: ask no more, wait out the time.
    ask = false;
  }
}

}  // namespace kelvo::devserver
