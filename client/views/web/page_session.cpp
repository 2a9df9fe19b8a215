#include "client/views/web/page_session.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>

#include "client/views/web/serialized.hpp"
#include "conn/deadlines.hpp"
#include "util/gate.hpp"
#include "util/no_throw.hpp"

namespace kelvo::views::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Direction = conn::Deadlines::Direction;

namespace {

// A page that falls this far behind is dropped (it can reload); the broadcast and every other
// page go on meanwhile. A message carries up to two copies of a 256 KiB body prefix (the body and
// the raw response), so the byte bound leaves room for a burst of large answers to a page that
// reads, only slower than loopback for a moment.
constexpr std::size_t kOutboxMessages = 256;
constexpr std::size_t kOutboxBytes = 32 * 1024 * 1024;

// What one WebSocket page shares between its reader, its taker and its writer, all on the
// connection's strand. The write limit is kept by the same deadlines as a tunnel's connection.
struct Page {
  websocket::stream<beast::tcp_stream>& ws;
  std::shared_ptr<MessageBroadcast::Listener> listener;
  std::shared_ptr<conn::Deadlines> deadlines;
  util::Gate wake;  // opened when the outbox gets a message, or the page ends
  std::deque<std::shared_ptr<const std::string>> outbox{};
  std::size_t outboxBytes = 0;
  bool done = false;
  bool writing = false;  // the outbox's front is being written
  bool leaving = false;  // fell behind: what is in the outbox is the last it gets

  void end() {
    // Leaving, not UnReg: a message may be on its way to this page right now.
    MessageBroadcast::Leave(listener);
    done = true;
    deadlines->Stop();
    wake.Open();
    error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

// Reads only to learn that the page went away (and to answer its pings and close).
asio::awaitable<void> readPage(Page& page) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await page.ws.async_read(buffer, util::kNoThrow);
    if (ec) break;
    buffer.consume(n);
  }
  page.end();
}

// Takes every message of the broadcast at once, into the page's own outbox: the broadcast never
// waits for this page's network.
asio::awaitable<void> takeForPage(Page& page, const log::PrefixLogger& logger) {
  while (!page.done) {
    auto [ec, message] = co_await page.listener->async_receive(util::kNoThrow);
    if (ec || !message) break;
    page.outboxBytes += message->size();
    page.outbox.push_back(std::move(message));
    if (page.outbox.size() > kOutboxMessages || page.outboxBytes > kOutboxBytes) {
      logger.Info("Dropping a page that fell behind by %d messages (%d bytes); it is told to resync",
                  page.outbox.size(), page.outboxBytes);
      // What it missed is replaced by the marker; a message being written goes out first.
      MessageBroadcast::Leave(page.listener);
      const std::size_t keep = page.writing ? 1 : 0;
      while (page.outbox.size() > keep) {
        page.outboxBytes -= page.outbox.back()->size();
        page.outbox.pop_back();
      }
      auto marker = std::make_shared<const std::string>(ResyncJson());
      page.outboxBytes += marker->size();
      page.outbox.push_back(std::move(marker));
      page.leaving = true;
      page.wake.Open();
      co_return;
    }
    page.wake.Open();
  }
  page.end();
}

// Each message has the write limit to go out; the deadlines' watchdog cancels a write that
// overruns it.
asio::awaitable<void> writePage(Page& page, const log::PrefixLogger& logger,
                                std::chrono::steady_clock::duration writeLimit) {
  conn::Deadlines& deadlines = *page.deadlines;
  while (!page.done) {
    if (page.outbox.empty()) {
      page.wake.Close();
      co_await page.wake.Wait(util::kNoThrow);
      continue;
    }
    const std::shared_ptr<const std::string> message = page.outbox.front();
    page.writing = true;
    deadlines.Begin(Direction::write);
    deadlines.Set(Direction::write, conn::Clock::now() + writeLimit);
    auto [ec, n] = co_await page.ws.async_write(
        asio::buffer(*message),
        asio::bind_cancellation_slot(deadlines.Signal(Direction::write).slot(), util::kNoThrow));
    deadlines.Set(Direction::write, {});
    page.writing = false;
    if (deadlines.Fired(Direction::write)) {
      logger.Warn("Dropping a page that took no message for %d s",
                  std::chrono::duration_cast<std::chrono::seconds>(writeLimit).count());
      break;
    }
    if (ec) break;
    page.outbox.pop_front();
    page.outboxBytes -= message->size();
    if (page.leaving && page.outbox.empty()) break;
  }
  page.end();
}

}  // namespace

asio::awaitable<void> ServePageSession(HttpServer::Connection& conn, beast::tcp_stream& stream,
                                       const http::request<http::string_body>& req,
                                       MessageBroadcast& messages, const log::PrefixLogger& logger,
                                       std::chrono::steady_clock::duration writeLimit) {
  stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  conn.socket = &beast::get_lowest_layer(ws).socket();
  if (conn.closed) {
    conn.socket = nullptr;
    co_return;
  }
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(http::field::server); }));
  ws.read_message_max(64 * 1024);
  auto [ec] = co_await ws.async_accept(req, util::kNoThrow);
  if (ec) {
    logger.Warn("Failed websocket upgrade: %v", ec.message());
    conn.socket = nullptr;
    co_return;
  }
  ws.text(true);

  const auto executor = co_await asio::this_coro::executor;
  Page page{ws, std::make_shared<MessageBroadcast::Listener>(executor, 0),
            std::make_shared<conn::Deadlines>(executor), util::Gate(executor)};
  co_await messages.Reg(page.listener);
  using namespace asio::experimental::awaitable_operators;
  co_await (readPage(page) && takeForPage(page, logger) && writePage(page, logger, writeLimit));
  conn.socket = nullptr;
}

}  // namespace kelvo::views::web
