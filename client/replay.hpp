// Replays of captured requests: the request goes to the tunnel's local service once more, through
// the tunnel's wrapper, so the capture shows the new answer like any other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "client/mvc/tunnel.hpp"
#include "log/logger.hpp"

namespace kelvo::client {

// Sends `payload` to the local service of `tunnel` and reads the answer until the service ends
// it, or falls silent (or takes nothing in) for `idleLimit`. The connection's context names
// `replayOf`, the transaction made again. A failed dial is logged on `log`.
boost::asio::awaitable<void> Replay(mvc::Tunnel tunnel, std::string payload, std::string replayOf,
                                    std::chrono::milliseconds idleLimit, const log::Logger& log);

}  // namespace kelvo::client
