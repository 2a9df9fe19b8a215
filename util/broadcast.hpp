// Fan-out of values from producers to any number of listeners through one task.
//
// Every hand-off has capacity 0: a publication completes only when the fan-out task has taken it,
// and the fan-out task hands each value to each listener in registration order, waiting until
// that listener has taken it. A listener therefore keeps taking values until it leaves. It leaves
// either with UnReg or with Leave, which closes its own channel; a closed listener is dropped at once, even in
// the middle of a delivery, so a departing listener can never halt the broadcast.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <variant>
#include <vector>

#include "util/no_throw.hpp"

namespace kelvo::util {

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  using Listener =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  using ListenerPtr = std::shared_ptr<Listener>;

  // Makes the broadcast and starts its fan-out task on `ex`. It runs until the executor's
  // context is destroyed.
  static std::shared_ptr<Broadcast> NewBroadcast(const boost::asio::any_io_executor& ex) {
    auto b = std::make_shared<Broadcast>(Private{}, ex);
    // The task holds the broadcast from its creation on, not only once it first runs.
    boost::asio::co_spawn(ex, b->fanOut(b), boost::asio::detached);
    return b;
  }

  // Publishes `value`; completes when the fan-out task has taken it (after it finished handing
  // out the previous value).
  //
  // The operations take references and build their event in a named local: GCC 12 destroys
  // by-value coroutine arguments and temporaries of a co_await expression twice.
  boost::asio::awaitable<void> In(const T& value) {
    // Nobody to hand it to: the fan-out would take it at once and drop it, so skip the trip to
    // its thread (the capture publishes twice per HTTP request, usually with no view listening).
    if (registered_.load(std::memory_order_acquire) == 0) co_return;
    Event event{Publication{value}};
    co_await put(event);
  }

  // Whether a publication now would reach anyone (a listener that is registering counts).
  bool HasListeners() const noexcept { return registered_.load(std::memory_order_acquire) != 0; }

  // A new listener channel of capacity 0, registered before this returns.
  boost::asio::awaitable<ListenerPtr> Reg() {
    auto listener = std::make_shared<Listener>(executor_, 0);
    registered_.fetch_add(1, std::memory_order_acq_rel);
    Event event{Registration{listener}};
    co_await put(event);
    co_return listener;
  }

  // Registers a channel of the caller's own making.
  boost::asio::awaitable<void> Reg(const ListenerPtr& listener) {
    registered_.fetch_add(1, std::memory_order_acq_rel);
    Event event{Registration{listener}};
    co_await put(event);
  }

  // Removes every registration of `listener`; the channel is not closed.
  boost::asio::awaitable<void> UnReg(const ListenerPtr& listener) {
    Event event{Removal{listener}};
    co_await put(event);
  }

  // How a listener leaves without UnReg: its channel is closed and a delivery waiting on it is
  // aborted, so the fan-out task drops it and goes on.
  static void Leave(const ListenerPtr& listener) {
    listener->close();
    listener->cancel();
  }

  const boost::asio::any_io_executor& get_executor() const noexcept { return executor_; }

 private:
  struct Private {};

 public:
  // Use NewBroadcast: the fan-out task must be running before anyone publishes.
  Broadcast(Private, const boost::asio::any_io_executor& ex) : executor_(ex), inbox_(ex, 0) {}

 private:
  struct Publication {
    T value;
  };
  struct Registration {
    ListenerPtr listener;
  };
  struct Removal {
    ListenerPtr listener;
  };
  using Event = std::variant<Publication, Registration, Removal>;
  using Inbox = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;

  boost::asio::awaitable<void> put(Event& event) {
    co_await inbox_.async_send(boost::system::error_code{}, std::move(event),
                               boost::asio::use_awaitable);
  }

  boost::asio::awaitable<void> fanOut(std::shared_ptr<Broadcast> self) {
    static_cast<void>(self);
    for (;;) {
      auto [ec, event] = co_await inbox_.async_receive(kNoThrow);
      if (ec) co_return;
      if (auto* p = std::get_if<Publication>(&event)) {
        co_await deliver(p->value);
      } else if (auto* r = std::get_if<Registration>(&event)) {
        listeners_.push_back(std::move(r->listener));
      } else if (auto* u = std::get_if<Removal>(&event)) {
        registered_.fetch_sub(std::erase(listeners_, u->listener), std::memory_order_acq_rel);
      }
    }
  }

  boost::asio::awaitable<void> deliver(const T& value) {
    for (std::size_t i = 0; i < listeners_.size();) {
      auto [ec] =
          co_await listeners_[i]->async_send(boost::system::error_code{}, value, kNoThrow);
      if (ec) {
        // The listener left (Leave): drop it.
        listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));
        registered_.fetch_sub(1, std::memory_order_acq_rel);
      } else {
        ++i;
      }
    }
  }

  boost::asio::any_io_executor executor_;
  Inbox inbox_;
  std::vector<ListenerPtr> listeners_;  // touched only by the fan-out task
  // Registrations made (counted when asked for) and not yet dropped: a publication that finds
  // none needs no hand-off.
  std::atomic<std::size_t> registered_{0};
};

}  // namespace kelvo::util
