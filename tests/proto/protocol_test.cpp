/*
 * Checks what callers rely on from the protocol wrappers: the tcp, tls and udp ones return the
 * connection they are given, and the http one can publish transactions while nobody listens. The
 * http tests share a fixture that builds a new io_context and Http for each test. Only the
 * publishing test runs its io_context; the others just need an executor.
 */
#include <gtest/gtest.h>

#include <any>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "proto/http.hpp"
#include "proto/tcp.hpp"
#include "proto/tls.hpp"
#include "proto/udp.hpp"
#include "tests/support/memory_conn.hpp"

namespace {

namespace asio = boost::asio;
using kelvo::proto::Http;
using kelvo::proto::HttpTxn;
using kelvo::proto::Protocol;
using kelvo::testing::MemoryConn;

TEST(Protocol, PlainWrappersHandBackTheVeryConnection) {
  struct Case {
    std::shared_ptr<const Protocol> wrapper;
    std::string name;
  };
  const Case cases[] = {
      {std::make_shared<kelvo::proto::Tcp>(), "tcp"},
      {std::make_shared<kelvo::proto::Tls>(), "tls"},
      {std::make_shared<kelvo::proto::Udp>(), "udp"},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    EXPECT_EQ(c.wrapper->GetName(), c.name);
    const kelvo::conn::ConnPtr conn = std::make_shared<MemoryConn>(io.get_executor());
    // Comparing the pointers shows that it is the same object and not a wrapper around it.
    EXPECT_EQ(c.wrapper->WrapConn(conn, std::any(std::string("context"))), conn) << c.name;
    EXPECT_EQ(c.wrapper->WrapConn(conn, std::any()), conn) << c.name << " without context";
  }
}

class HttpTest : public ::testing::Test {
 protected:
  // Declared before http, which is built from its executor and is destroyed first.
  asio::io_context ioc;
  std::shared_ptr<Http> http = kelvo::proto::NewHttp(ioc.get_executor());
};

TEST_F(HttpTest, IsNamedHttp) {
  const std::shared_ptr<const Protocol> wrapper = http;
  EXPECT_EQ(wrapper->GetName(), "http");
}

TEST_F(HttpTest, PublishingWithoutListenersReturnsAtOnce) {
  ASSERT_TRUE(http->Txns);
  int published = 0;
  for (int i = 0; i < 2; ++i) {
    // The lambda captures nothing and gets its values as parameters, which the coroutine frame
    // keeps; captures would be gone with the temporary lambda before the coroutine runs.
    asio::co_spawn(
        ioc,
        [](std::shared_ptr<Http::TxnBroadcast> txns, int& count) -> asio::awaitable<void> {
          const auto txn = std::make_shared<HttpTxn>();
          co_await txns->In(txn);
          ++count;
        }(http->Txns, published),
        [](std::exception_ptr e) {
          // Rethrown out of poll, so that an exception in the coroutine fails the test.
          if (e) std::rethrow_exception(e);
        });
  }
  // poll runs only what is ready and never waits, so a publication stuck for want of a listener
  // shows as a count below 2 instead of a hang.
  ioc.poll();
  EXPECT_EQ(published, 2) << "the fan-out task took both values without anyone to hand them to";
}

}  // namespace
