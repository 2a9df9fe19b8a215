#include "conn/address_cache.hpp"

#include <utility>

namespace kelvo::conn {

std::optional<AddressCache::Endpoints> AddressCache::Get(const std::string& address,
                                                         Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  if (now >= it->second.until) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.endpoints;
}

void AddressCache::Put(const std::string& address, Endpoints endpoints, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Names come from the configuration, so there are few; expired ones go on the way.
  std::erase_if(entries_, [now](const auto& entry) { return now >= entry.second.until; });
  entries_[address] = Entry{std::move(endpoints), now + ttl_};
}

void AddressCache::Forget(const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

void AddressCache::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace kelvo::conn
