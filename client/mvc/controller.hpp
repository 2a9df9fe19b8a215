// What the model and the views ask of the controller.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "client/mvc/state.hpp"
#include "client/mvc/tunnel.hpp"
#include "util/broadcast.hpp"

namespace kelvo::mvc {

using StateBroadcast = util::Broadcast<StatePtr>;
using Task = std::function<boost::asio::awaitable<void>()>;

class Controller {
 public:
  virtual ~Controller() = default;

  // The inspector's listening address (host:port), or "disabled".
  virtual std::string GetWebInspectAddr() const = 0;
  // Runs `task` in a new task on a strand of its own, under the failure guard: a failure that
  // unwinds out of it is logged as a crash report and shuts the program down.
  virtual void Go(Task task) = 0;
  // The same on `executor`, for a task that must share a strand with the connections it uses.
  virtual void Go(Task task, const boost::asio::any_io_executor& executor) = 0;
  // Asks for a replay of the inspector's transaction `replayOf`; completes when the
  // controller's loop has taken the request.
  virtual boost::asio::awaitable<void> PlayRequest(Tunnel tunnel, std::string payload,
                                                   std::string replayOf) = 0;
  // Asks for the orderly shutdown, after which the process exits printing `message` (status 1).
  virtual boost::asio::awaitable<void> Shutdown(std::string message) = 0;
  // The latest state the controller's loop has received.
  virtual boost::asio::awaitable<StatePtr> State() = 0;
  // Publishes a state to every listener of Updates; completes when the fan-out task took it.
  virtual boost::asio::awaitable<void> Update(StatePtr state) = 0;
  virtual std::shared_ptr<StateBroadcast> Updates() const = 0;
  // A new strand of the process's io_context, for a view's own timers and sockets.
  virtual boost::asio::any_io_executor NewStrand() = 0;
};

}  // namespace kelvo::mvc
