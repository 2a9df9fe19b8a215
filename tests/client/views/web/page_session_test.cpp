// A WebSocket page served straight on an accepted socket with a short write limit: a page that
// stops reading is dropped by its write deadline, one that reads and idles is kept, one that
// falls too far behind is told to resync before it is dropped.
#include "client/views/web/page_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/client/views/web/page_client.hpp"
#include "tests/client/views/web/web_test_support.hpp"
#include "util/host_port.hpp"

namespace kelvo::views::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using testing::FakeController;
using testing::PageClient;
using namespace std::chrono_literals;

// Both ends of the page's connection keep tiny socket buffers, so that a page that stops reading
// stalls the writer within the first large message.
constexpr int kSocketBuffer = 4096;
const std::string kLarge(1024 * 1024, 'x');

class PageSessionTest : public ::testing::Test {
 protected:
  PageSessionTest()
      : messages_(MessageBroadcast::NewBroadcast(ctl_.NewStrand())),
        strand_(ctl_.NewStrand()),
        acceptor_(strand_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // Serves the next connection as a page with `writeLimit`; ready when the page ended.
  std::future<void> servePage(std::chrono::steady_clock::duration writeLimit) {
    return asio::co_spawn(strand_, serveOne(writeLimit), asio::use_future);
  }

  // A page of a client whose socket takes few bytes at a time.
  std::unique_ptr<PageClient> openPage() {
    const auto server = acceptor_.local_endpoint();
    auto page = std::make_unique<PageClient>(
        ctl_, util::JoinHostPort(server.address().to_string(), std::to_string(server.port())), "",
        kSocketBuffer);
    testing::WaitRegistered(ctl_, *messages_, *page);
    return page;
  }

  void publish(const std::string& text) {
    ctl_.Run(messages_->In(std::make_shared<const std::string>(text)));
  }

  // The log lines that speak of dropping a page.
  std::vector<std::string> drops() {
    std::vector<std::string> out;
    for (auto& message : log_.Messages()) {
      if (message.find("Dropping a page") != std::string::npos) out.push_back(std::move(message));
    }
    return out;
  }

  testing::CapturedLog log_;
  FakeController ctl_;
  std::shared_ptr<MessageBroadcast> messages_;
  asio::any_io_executor strand_;
  tcp::acceptor acceptor_;
  log::PrefixLogger logger_ = log::NewPrefixLogger("view", "web");

 private:
  asio::awaitable<void> serveOne(std::chrono::steady_clock::duration writeLimit) {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer));
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buffer, req, asio::use_awaitable);
    HttpServer::Connection conn(co_await asio::this_coro::executor);
    co_await ServePageSession(conn, stream, req, *messages_, logger_, writeLimit);
  }
};

TEST_F(PageSessionTest, APageThatStopsReadingIsDroppedByItsWriteDeadline) {
  auto served = servePage(1s);
  const auto page = openPage();

  // The page reads no more. Four messages are far below the outbox's bounds: only the deadline
  // can end the page.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) publish(kLarge);
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready) << "the stalled page was kept";
  served.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(drops(), std::vector<std::string>{
                         "[view] [web] Dropping a page that took no message for 1 s"});
  EXPECT_TRUE(page->WaitEnded()) << "the page's socket is still open";

  // The broadcast goes on without the page.
  publish("nobody");
}

TEST_F(PageSessionTest, APageThatReadsIsKeptThroughPausesLongerThanTheLimit) {
  constexpr auto kLimit = 200ms;
  auto served = servePage(kLimit);
  {
    const auto page = openPage();
    // The limit bounds a write, not the time between messages.
    for (const std::string text : {"after a pause", "and after another"}) {
      std::this_thread::sleep_for(3 * kLimit);
      publish(text);
      std::optional<std::string> got;
      while ((got = page->Next()) && *got == "probe") {
      }
      ASSERT_TRUE(got) << "the page ended";
      EXPECT_EQ(*got, text);
    }
    EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);
  }
  // The page closed: its session ends.
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  served.get();
  EXPECT_EQ(drops(), std::vector<std::string>{});
}

TEST_F(PageSessionTest, APageThatFallsBehindGetsAResyncMarkerInPlaceOfWhatItMissed) {
  auto served = servePage(10s);
  const auto page = openPage();
  // The first message stalls in the tiny socket buffers while the page does not read; the
  // others pile up in its outbox until it is over its bound.
  publish(kLarge);
  for (int i = 0; i < 300; ++i) publish("row " + std::to_string(i));
  ASSERT_EQ(drops().size(), 1u);
  EXPECT_TRUE(drops()[0].starts_with("[view] [web] Dropping a page that fell behind by 257 messages"))
      << drops()[0];

  // Reading again, the page gets the message that was on its way, then the marker, then the end.
  EXPECT_EQ(page->Next(), kLarge);
  EXPECT_EQ(page->Next(), R"({"Resync":true})");
  EXPECT_TRUE(page->WaitEnded());
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  served.get();
  publish("nobody");
}

}  // namespace
}  // namespace kelvo::views::web
