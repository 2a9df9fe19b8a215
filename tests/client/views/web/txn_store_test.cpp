// The inspector's store: lookups by Id, the newest first for page loads, and its bounds: a
// number of entries, and the capture budget, which takes the oldest entries back when a new
// capture needs room.
#include "client/views/web/txn_store.hpp"

#include <gtest/gtest.h>

namespace kelvo::views::web {
namespace {

class TxnStoreTest : public ::testing::Test {
 protected:
  // A transaction holding `bytes` of the budget, as the capture leaves it.
  std::shared_ptr<proto::HttpTxn> txn(std::size_t bytes) {
    auto t = std::make_shared<proto::HttpTxn>();
    t->Charge = budget_->Take(bytes);
    EXPECT_TRUE(t->Charge);
    return t;
  }

  std::vector<std::string> ids(const std::vector<TxnStore::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& [id, t] : entries) out.push_back(id);
    return out;
  }

  std::shared_ptr<proto::CaptureBudget> budget_ = proto::CaptureBudget::New(1000);
};

TEST_F(TxnStoreTest, FindsByIdAndListsInOrder) {
  auto store = TxnStore::New(budget_, 3);
  const auto a = txn(10);
  store->Add("a", a);
  store->Add("b", txn(10));
  store->Add("c", txn(10));
  EXPECT_EQ(store->Find("a"), a);
  EXPECT_EQ(store->Find("nope"), nullptr);
  EXPECT_EQ(ids(store->Newest(2)), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(ids(store->All()), (std::vector<std::string>{"a", "b", "c"}));
  // A repeated Id replaces its transaction and keeps its place.
  const auto a2 = txn(10);
  store->Add("a", a2);
  EXPECT_EQ(store->Find("a"), a2);
  EXPECT_EQ(ids(store->All()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(store->Evicted(), 0u);  // a replaced entry was not let go
  // Full in entries: the oldest goes.
  store->Add("d", txn(10));
  EXPECT_EQ(ids(store->All()), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(store->Find("a"), nullptr);
  EXPECT_EQ(store->Evicted(), 1u);
}

TEST_F(TxnStoreTest, ANewCaptureTakesTheRoomOfTheOldestEntries) {
  auto store = TxnStore::New(budget_, 100);
  for (const char* id : {"a", "b", "c", "d"}) store->Add(id, txn(250));
  EXPECT_EQ(budget_->Used(), 1000u);
  // The capture asks the budget; the store gives back its two oldest.
  auto incoming = budget_->Take(400);
  ASSERT_TRUE(incoming);
  EXPECT_EQ(ids(store->All()), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(budget_->Used(), 900u);
  EXPECT_EQ(budget_->Dropped(), 0);
  EXPECT_EQ(store->Evicted(), 2u);

  // An entry someone else still holds gives nothing back: the store lets it go all the same,
  // and the capture is dropped once nothing is left.
  const auto held = store->Find("c");
  incoming = budget_->Take(900);  // asked while the earlier 400 are still held
  EXPECT_FALSE(incoming);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(store->Evicted(), 4u);
  EXPECT_EQ(budget_->Used(), 250u);
  EXPECT_EQ(budget_->Dropped(), 1);
}

TEST_F(TxnStoreTest, AStoreThatIsGoneIsNoLongerAsked) {
  {
    auto store = TxnStore::New(budget_, 100);
    store->Add("a", txn(600));
    EXPECT_TRUE(budget_->Take(600));  // reclaims "a"
  }
  auto held = budget_->Take(600);
  EXPECT_TRUE(held);
  EXPECT_FALSE(budget_->Take(600));
}

}  // namespace
}  // namespace kelvo::views::web
