// The heartbeat of a control connection: pings at a fixed interval and closes the connection when
// pongs stop coming, which ends the connection's message loop and starts the reconnect.
//
// Threading: runs on the control connection's strand; the message loop stores the pong times
// from its own.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "conn/conn.hpp"
#include "log/logger.hpp"
#include "msg/framed_conn.hpp"

namespace kelvo::client {

// The supervision of one control connection.
struct HeartbeatTiming {
  std::chrono::milliseconds pingInterval{20'000};
  std::chrono::milliseconds checkPeriod{1'000};
  std::chrono::milliseconds maxPongLatency{15'000};
};

// Nanoseconds since 1970-01-01 UTC, shared by a connection's message loop and its heartbeat.
using PongTime = std::atomic<std::int64_t>;

// Watches `ctl` (shared with the message loop, which writes on it too) until a ping cannot be written or no pong came in time (logged on `log`), then
// closes it.
boost::asio::awaitable<void> Heartbeat(std::shared_ptr<msg::FramedConn> ctl,
                                       std::shared_ptr<PongTime> lastPong, HeartbeatTiming timing,
                                       std::shared_ptr<const log::Logger> log);

}  // namespace kelvo::client
