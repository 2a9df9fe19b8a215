#include "proto/http_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kelvo::proto {

namespace asio = boost::asio;
using boost::system::error_code;
using SystemClock = std::chrono::system_clock;

HttpCapture::HttpCapture(std::shared_ptr<Http::TxnBroadcast> txns,
                         std::shared_ptr<util::Meter> reqMeter,
                         std::shared_ptr<util::Timer> reqTimer, std::any context,
                         conn::ConnPtr connection)
    : txns_(std::move(txns)),
      reqMeter_(std::move(reqMeter)),
      reqTimer_(std::move(reqTimer)),
      connection_(std::move(connection)),
      pairing_(std::move(context)) {}

HttpCapture::~HttpCapture() = default;

void HttpCapture::Written(std::span<const char> bytes) {
  if (webSocket_) return publishWebSocket(webSocket_->Written(bytes, SystemClock::now()));
  if (pairing_.Stopped()) return;
  pairing_.Request(bytes);
  act();
}

void HttpCapture::Read(std::span<const char> bytes, error_code ec) {
  if (webSocket_) return publishWebSocket(webSocket_->Read(bytes, SystemClock::now()));
  if (pairing_.Stopped()) return;
  pairing_.Response(bytes);
  if (ec) pairing_.ResponseEnd(ec);
  act();
}

void HttpCapture::Closed() {
  pairing_.End();
  act();
}

void HttpCapture::act() {
  using Kind = HttpPairing::Action::Kind;
  for (const auto& action : pairing_.Actions()) {
    switch (action.kind) {
      case Kind::kRequestComplete:
        reqMeter_->Mark(1);
        publish(action.txn);
        break;
      case Kind::kResponseHead:
        reqTimer_->Update(action.txn->Duration());
        break;
      case Kind::kResponseComplete:
        publish(action.txn);
        break;
      case Kind::kLog:
        if (action.level == log::Level::Info) {
          connection_->Info(action.format);
        } else if (action.hasDetail) {
          connection_->Warn(action.format, action.detail);
        } else {
          connection_->Warn(action.format);
        }
        break;
      case Kind::kStop:
        break;
      case Kind::kUpgraded: {
        const auto now = SystemClock::now();
        webSocket_ = std::make_unique<WsCapture>(action.txn);
        const bool written = webSocket_->Written(action.upgradeWritten, now);
        publishWebSocket(webSocket_->Read(action.upgradeRead, now) || written);
        break;
      }
    }
  }
  pairing_.ClearActions();
}

void HttpCapture::publish(const std::shared_ptr<HttpTxn>& txn) {
  // Nobody listens: the broadcast would drop it anyway.
  if (!txns_->HasListeners()) return;
  if (outbox_.size() >= kOutboxLimit) {
    if (!outboxFull_) {
      outboxFull_ = true;
      connection_->Warn("Dropping captured requests: %d wait for the views already",
                        outbox_.size());
    }
    return;
  }
  outbox_.push_back(txn);
  if (publishing_) return;
  publishing_ = true;
  asio::co_spawn(connection_->get_executor(), publishAll(shared_from_this()), asio::detached);
}

// The "101" transaction is published again as its messages come, so views can take them; one
// waiting publication stands for any number of new messages.
void HttpCapture::publishWebSocket(bool added) {
  if (!added || (!outbox_.empty() && outbox_.back() == webSocket_->Txn())) return;
  publish(webSocket_->Txn());
}

asio::awaitable<void> HttpCapture::publishAll(std::shared_ptr<HttpCapture> self) {
  static_cast<void>(self);  // keeps the capture while its publications are on their way
  while (!outbox_.empty()) {
    const std::shared_ptr<HttpTxn> txn = std::move(outbox_.front());
    outbox_.pop_front();
    co_await txns_->In(txn);
  }
  publishing_ = false;
  outboxFull_ = false;
}

}  // namespace kelvo::proto
