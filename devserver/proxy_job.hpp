// What a public connection hands to the proxy connection that serves it: the StartProxy to send
// and the work that follows on the proxy connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "conn/conn.hpp"
#include "msg/msg.hpp"

namespace kelvo::devserver {

// A started proxy connection, as the job sees it. Used from coroutines on the connection's
// strand; its session closes it once the job has returned.
struct ProxyLink {
  conn::Conn& conn;
  // Ends our sending half beneath the TLS layer: the client reads the end of the stream while
  // its own bytes keep coming.
  std::function<void()> shutdownWrite;
};

struct ProxyJob {
  msg::StartProxy start;
  // Runs on the proxy connection's strand after StartProxy went out. A job that never runs
  // (StartProxy could not be written) is destroyed, and with it what it owns.
  std::move_only_function<boost::asio::awaitable<void>(ProxyLink link)> run;
};

}  // namespace kelvo::devserver
