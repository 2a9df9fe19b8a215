// The most recent items of a stream, newest first. A ring of capacity N keeps N - 1 items.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <vector>

namespace kelvo::util {

template <class T>
class Ring {
 public:
  explicit Ring(long capacity) : capacity_(capacity) {}

  // Puts `item` in front; returns the oldest item when it had to make room.
  std::optional<T> Add(T item) {
    std::lock_guard lock(mu_);
    items_.push_front(std::move(item));
    if (static_cast<long>(items_.size()) >= capacity_) {
      std::optional<T> dropped(std::move(items_.back()));
      items_.pop_back();
      return dropped;
    }
    return std::nullopt;
  }

  // A copy of the items, newest first; later adds do not change it.
  std::vector<T> Slice() const {
    std::lock_guard lock(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  long capacity() const noexcept { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::list<T> items_;
  const long capacity_;
};

}  // namespace kelvo::util
