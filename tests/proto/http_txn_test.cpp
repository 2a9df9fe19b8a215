#include "proto/http_txn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kelvo::proto::HttpResponse;
using kelvo::proto::HttpTxn;

// After the first publication a listener may read the transaction while the capture fills in
// its response; it sees either no response or a complete one.
TEST(HttpTxn, ListenerReadsWhileTheResponseIsFilledIn) {
  const auto txn = std::make_shared<HttpTxn>();
  EXPECT_EQ(txn->Resp(), nullptr);
  EXPECT_EQ(txn->Duration(), 0ns);

  std::jthread capture([txn] {
    auto resp = std::make_shared<HttpResponse>();
    resp->Response.status = "200 OK";
    resp->Response.statusCode = 200;
    resp->BodyBytes = std::string(4096, 'x');
    txn->SetDuration(1500ns);
    txn->SetResp(std::move(resp));
  });

  std::shared_ptr<const HttpResponse> seen;
  while (!(seen = txn->Resp())) std::this_thread::yield();
  EXPECT_EQ(seen->Response.status, "200 OK");
  EXPECT_EQ(seen->BodyBytes.size(), 4096u);
  EXPECT_EQ(txn->Duration(), 1500ns);
}

}  // namespace
