// Lets one pending connection operation be cancelled from two sides: by the connection's
// watchdog, which emits the operation's own signal, and by the coroutine awaiting it (a relay
// `a || b` cancels the loser). Every operation binds the signal's slot; the coroutine's
// cancellation slot forwards into the signal. Asio clears the coroutine's slot each time an
// awaited operation completes, so the forwarder is put back before every operation.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>

#include "util/no_throw.hpp"

namespace kelvo::conn {

class CancellationRoute {
 public:
  CancellationRoute(const boost::asio::cancellation_state& state,
                    boost::asio::cancellation_signal& signal)
      : state_(state), signal_(signal) {}
  ~CancellationRoute() {
    auto slot = state_.slot();
    if (slot.is_connected()) slot.clear();
  }
  CancellationRoute(const CancellationRoute&) = delete;
  CancellationRoute& operator=(const CancellationRoute&) = delete;

  // The awaiting coroutine was cancelled: awaiting anything more would throw.
  bool Cancelled() const { return state_.cancelled() != boost::asio::cancellation_type::none; }

  // The completion token of the next operation.
  auto Token() {
    auto slot = state_.slot();
    if (slot.is_connected()) {
      slot.assign([&signal = signal_](boost::asio::cancellation_type type) { signal.emit(type); });
    }
    return boost::asio::bind_cancellation_slot(signal_.slot(), util::kNoThrow);
  }

 private:
  boost::asio::cancellation_state state_;
  boost::asio::cancellation_signal& signal_;
};

}  // namespace kelvo::conn
