// The inspector's store of recent transactions, by Id: what the page fetches when a row is
// opened, what search and replay read, and the newest ones a page load starts from.
//
// It holds the captured transactions themselves, so what they cost is what the capture budget
// charged for them. It is bounded by that budget and by a number of entries: when a capture
// needs room, or the store is full, the oldest entries go first.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proto/capture_budget.hpp"
#include "proto/http_txn.hpp"

namespace kelvo::views::web {

class TxnStore : public std::enable_shared_from_this<TxnStore> {
  struct Private {};

 public:
  using Txn = std::shared_ptr<proto::HttpTxn>;
  using Entry = std::pair<std::string, Txn>;  // Id and transaction

  static constexpr std::size_t kMaxEntries = 1000;

  // Gives back the oldest entries whenever `budget` needs room for a capture.
  static std::shared_ptr<TxnStore> New(std::shared_ptr<proto::CaptureBudget> budget,
                                       std::size_t maxEntries = kMaxEntries);
  TxnStore(Private, std::shared_ptr<proto::CaptureBudget> budget, std::size_t maxEntries);
  ~TxnStore();
  TxnStore(const TxnStore&) = delete;
  TxnStore& operator=(const TxnStore&) = delete;

  // Any thread, as all of these. A repeated Id replaces its entry and keeps its place.
  void Add(const std::string& id, Txn txn);
  // Null when the store never had it or let it go.
  Txn Find(std::string_view id) const;
  // At most `n` entries, newest first.
  std::vector<Entry> Newest(std::size_t n) const;
  // Every entry, oldest first.
  std::vector<Entry> All() const;
  std::size_t size() const;
  std::size_t maxEntries() const { return maxEntries_; }
  // How many entries were let go to make room, since the start.
  std::size_t Evicted() const;

 private:
  // Lets the oldest go until `wanted` more bytes fit the budget, or nothing is left.
  void reclaim(std::size_t wanted);
  // The oldest entry, taken out; null when empty. Under mu_.
  Txn popOldest();

  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept {
      return std::hash<std::string_view>{}(id);
    }
  };

  const std::shared_ptr<proto::CaptureBudget> budget_;
  const std::size_t maxEntries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Txn, IdHash, std::equal_to<>> byId_;
  std::deque<std::string> order_;  // oldest first
  std::size_t evicted_ = 0;
};

}  // namespace kelvo::views::web
