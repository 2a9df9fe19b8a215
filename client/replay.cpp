#include "client/replay.hpp"

#include <boost/asio/this_coro.hpp>

#include "client/join.hpp"
#include "conn/close_on_exit.hpp"
#include "conn/dial.hpp"

namespace kelvo::client {

namespace asio = boost::asio;

asio::awaitable<void> Replay(mvc::Tunnel tunnel, std::string payload, std::string replayOf,
                             std::chrono::milliseconds idleLimit, const log::Logger& log) {
  auto dialed = co_await conn::Dial(co_await asio::this_coro::executor, tunnel.LocalAddr, "prv",
                                    nullptr);
  if (!dialed) {
    log.Warn("Failed to open private leg to %s: %v", tunnel.LocalAddr, dialed.error());
    co_return;
  }
  conn::ConnPtr local = *dialed;
  const conn::CloseOnExit closeLocal(local);

  mvc::ConnectionContext context{tunnel, "127.0.0.1", std::move(replayOf)};
  conn::ConnPtr wrapped = tunnel.Protocol->WrapConn(local, context);
  const conn::CloseOnExit closeWrapped(wrapped);
  // A service that takes nothing in is left after the idle limit too. Each step is activity for
  // it and for the HTTP idle limit, as on a proxied pair: an answer that keeps streaming keeps
  // them away.
  wrapped->SetIdleLimit(idleLimit);
  co_await wrapped->Write(payload);

  // What comes back is only read so that the capture sees it; a service that keeps the
  // connection open without a word is left after the idle limit.
  conn::PooledBuffer buffer(copyBuffers());
  for (;;) {
    wrapped->Touch();
    const conn::IoResult read = co_await wrapped->Read({buffer.data(), buffer.size()});
    if (read.ec) co_return;
  }
}

}  // namespace kelvo::client
