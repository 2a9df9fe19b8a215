#include "client/views/web/txn_store.hpp"

namespace kelvo::views::web {

std::shared_ptr<TxnStore> TxnStore::New(std::shared_ptr<proto::CaptureBudget> budget,
                                        std::size_t maxEntries) {
  auto store = std::make_shared<TxnStore>(Private{}, std::move(budget), maxEntries);
  // Weakly: the budget outlives the store, and a reclaim may be running as the store goes.
  const std::weak_ptr<TxnStore> weak = store;
  store->budget_->SetReclaimer([weak](std::size_t wanted) {
    if (const auto self = weak.lock()) self->reclaim(wanted);
  });
  return store;
}

TxnStore::TxnStore(Private, std::shared_ptr<proto::CaptureBudget> budget, std::size_t maxEntries)
    : budget_(std::move(budget)), maxEntries_(maxEntries) {}

TxnStore::~TxnStore() { budget_->SetReclaimer({}); }

void TxnStore::Add(const std::string& id, Txn txn) {
  std::vector<Txn> gone;  // freed after the lock, as freeing gives back their charge
  std::lock_guard lock(mu_);
  if (const auto it = byId_.find(id); it != byId_.end()) {
    gone.push_back(std::exchange(it->second, std::move(txn)));
  } else {
    byId_.emplace(id, std::move(txn));
    order_.push_back(id);
  }
  while (order_.size() > maxEntries_) gone.push_back(popOldest());
}

TxnStore::Txn TxnStore::popOldest() {
  if (order_.empty()) return nullptr;
  const auto it = byId_.find(order_.front());
  Txn txn = std::move(it->second);
  byId_.erase(it);
  order_.pop_front();
  ++evicted_;
  return txn;
}

void TxnStore::reclaim(std::size_t wanted) {
  while (budget_->Used() + wanted > budget_->Limit()) {
    Txn oldest;
    {
      std::lock_guard lock(mu_);
      oldest = popOldest();
    }
    if (!oldest) return;
  }
}

TxnStore::Txn TxnStore::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

std::vector<TxnStore::Entry> TxnStore::Newest(std::size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (auto it = order_.rbegin(); it != order_.rend() && out.size() < n; ++it) {
    out.emplace_back(*it, byId_.find(*it)->second);
  }
  return out;
}

std::vector<TxnStore::Entry> TxnStore::All() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  out.reserve(order_.size());
  for (const auto& id : order_) out.emplace_back(id, byId_.find(id)->second);
  return out;
}

std::size_t TxnStore::Evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

std::size_t TxnStore::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace kelvo::views::web
