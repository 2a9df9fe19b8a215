#include "msg/write_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>

namespace kelvo::msg {

// A channel with room for one token: whoever put the token in holds the lock; the next writer's
// send waits until the holder takes the token out again.
struct FrameWriteLock::Slot {
  explicit Slot(const boost::asio::any_io_executor& executor) : token(executor, 1) {}

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> token;
  int users = 0;  // holders and waiters; guarded by the table's mutex
};

namespace {

// Connections run on different threads, so the table has a mutex; it is never held while waiting.
struct SlotTable {
  std::mutex mutex;
  std::unordered_map<const conn::Conn*, std::shared_ptr<FrameWriteLock::Slot>> slots;
};

SlotTable& slotTable() {
  static SlotTable table;
  return table;
}

}  // namespace

FrameWriteLock::FrameWriteLock(conn::Conn& connection) : connection_(&connection) {
  auto& table = slotTable();
  std::lock_guard guard(table.mutex);
  auto& slot = table.slots[connection_];
  if (!slot) slot = std::make_shared<Slot>(connection.get_executor());
  ++slot->users;
  slot_ = slot;
}

FrameWriteLock::~FrameWriteLock() {
  if (held_) slot_->token.try_receive([](boost::system::error_code) {});
  auto& table = slotTable();
  std::lock_guard guard(table.mutex);
  if (--slot_->users == 0) table.slots.erase(connection_);
}

boost::asio::awaitable<boost::system::error_code> FrameWriteLock::Lock() {
  const auto [ec] = co_await slot_->token.async_send(
      boost::system::error_code{}, boost::asio::as_tuple(boost::asio::use_awaitable));
  held_ = !ec;
  co_return ec;
}

}  // namespace kelvo::msg
