#include "proto/http_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>

namespace kelvo::proto {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The machine reads no clock of its own: it is told when each call happens.
HttpPairing::Time now() {
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

}  // namespace

HttpCapture::HttpCapture(std::shared_ptr<Http::TxnBroadcast> txns,
                         std::shared_ptr<CaptureBudget> budget,
                         std::shared_ptr<util::Meter> reqMeter,
                         std::shared_ptr<util::Timer> reqTimer, std::any context,
                         conn::ConnPtr connection)
    : txns_(std::move(txns)),
      budget_(std::move(budget)),
      reqMeter_(std::move(reqMeter)),
      reqTimer_(std::move(reqTimer)),
      connection_(std::move(connection)),
      pairing_(std::move(context)) {}

HttpCapture::~HttpCapture() = default;

void HttpCapture::Written(std::span<const char> bytes) {
  if (webSocket_) return webSocket_->Written(bytes, std::chrono::system_clock::now());
  if (pairing_.Stopped()) return;
  pairing_.At(now());
  pairing_.Request(bytes);
  act();
}

void HttpCapture::Read(std::span<const char> bytes, error_code ec) {
  if (webSocket_) return webSocket_->Read(bytes, std::chrono::system_clock::now());
  if (pairing_.Stopped()) return;
  pairing_.At(now());
  pairing_.Response(bytes);
  if (ec) pairing_.ResponseEnd(ec);
  act();
}

void HttpCapture::Closed() {
  pairing_.At(now());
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
      case Kind::kUpgraded:
        switched(action);
        break;
    }
  }
  pairing_.ClearActions();
}

void HttpCapture::publish(const std::shared_ptr<HttpTxn>& txn) {
  // Nobody listens: the broadcast would drop it anyway.
  if (!txns_->HasListeners()) return;
  if (!charge(*txn)) return;
  enqueue(txn);
}

void HttpCapture::enqueue(const std::shared_ptr<HttpTxn>& txn) {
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

bool HttpCapture::charge(HttpTxn& txn) {
  const auto response = txn.Resp();
  const std::size_t responseBytes = response ? ApproxSize(*response) : 0;
  // Dropped at its request: its response goes the same way, counted once.
  if (txn.Charge.Refused()) return false;
  if (!txn.Charge) {
    // Its first publication, or the first one anybody listened to.
    txn.Charge = budget_->Take(ApproxSize(*txn.Req) + responseBytes);
    return static_cast<bool>(txn.Charge);
  }
  if (!response || txn.Charge.Grow(responseBytes)) return true;
  // Its row is listed already: completed without the body rather than left pending. The few
  // bytes of the bare response go uncharged when even they do not fit.
  auto bare = std::make_shared<HttpResponse>();
  bare->Response = response->Response;
  bare->BodySize = response->BodySize;
  bare->BodyTruncated = response->BodySize > 0;
  txn.Charge.Grow(ApproxSize(*bare));
  txn.SetResp(std::move(bare));
  return true;
}

void HttpCapture::switched(const HttpPairing::Action& action) {
  // Messages added on the machine's side are published from this connection's strand, behind
  // the "101"'s own publications. The last ones may come after the connection, and so this
  // capture, is gone: its outbox is empty then, and they go to the broadcast directly.
  auto added = [weak = weak_from_this(), ex = connection_->get_executor(), txns = txns_,
                weakTxn = std::weak_ptr<HttpTxn>(action.txn)] {
    asio::post(ex, [weak, ex, txns, weakTxn] {
      if (const auto self = weak.lock()) return self->publishWebSocket();
      const auto txn = weakTxn.lock();
      if (!txn || !txn->Charge || !txns->HasListeners()) return;
      asio::co_spawn(
          ex, [txns, txn]() -> asio::awaitable<void> { co_await txns->In(txn); }, asio::detached);
    });
  };
  webSocket_ = WsCapture::New(action.txn, budget_, txns_->get_executor(), std::move(added));
  const auto now = std::chrono::system_clock::now();
  webSocket_->Written(action.upgradeWritten, now);
  webSocket_->Read(action.upgradeRead, now);
}

void HttpCapture::publishWebSocket() {
  const auto txn = webSocket_->Txn();
  // Dropped, or let go of by the views: nobody would show its messages.
  if (!txn || !txn->Charge || !txns_->HasListeners()) return;
  if (!outbox_.empty() && outbox_.back() == txn) return;
  enqueue(txn);
}

asio::awaitable<void> HttpCapture::publishAll(std::shared_ptr<HttpCapture> self) {
  static_cast<void>(self);  // keeps the capture while its publications are on their way
  while (!outbox_.empty()) {
    // Taken out before the wait, during which publish() may append; the loop picks those up too.
    const std::shared_ptr<HttpTxn> txn = std::move(outbox_.front());
    outbox_.pop_front();
    co_await txns_->In(txn);
  }
  // Nothing suspends between the last empty check and this reset, so on the strand no transaction
  // can be queued unseen in between. Clearing outboxFull_ lets a later overflow warn again.
  publishing_ = false;
  outboxFull_ = false;
}

}  // namespace kelvo::proto
