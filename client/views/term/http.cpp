#include "client/views/term/http.hpp"

#include <algorithm>
#include <utility>

#include "client/views/term/view.hpp"
#include "util/no_throw.hpp"
#include "util/utf8.hpp"

namespace kelvo::views::term {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPathLimit = 25;
constexpr int kStatusColumn = 40;

Attribute statusColour(std::string_view status) {
  // front() is undefined on an empty view, so that case goes first. After it, "404 Not Found"
  // gives '4' and yellow, while a 2xx stays white.
  if (status.empty()) return kWhite;
  switch (status.front()) {
    case '3':
      return kCyan;
    case '4':
      return kYellow;
    case '5':
      return kRed;
    default:
      return kWhite;
  }
}

}  // namespace

std::string truncatePath(std::string_view path) {
  std::string result;
  std::size_t characters = 0;
  for (std::size_t k = 0; k < path.size(); ++characters) k += util::DecodeRune(path.substr(k)).size;
  if (characters > kPathLimit) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < kPathLimit; ++i) {
      const util::Rune rune = util::DecodeRune(path.substr(k));
      util::AppendRune(result, rune.value);
      k += rune.size;
    }
  } else {
    result = path;
  }
  if (result.size() <= kPathLimit) return result;

  // This second cut counts bytes: 20 characters of three bytes each pass the first limit, but here
  // the loop stops at 24 bytes, after 8 of them, as the ninth would reach 27.
  std::size_t taken = 0;
  while (taken < result.size()) {
    const util::Rune rune = util::DecodeRune(std::string_view(result).substr(taken));
    // An invalid byte replaced above is by now a three-byte U+FFFD and passes; one copied
    // unchanged decodes with size 1 and ends the text.
    if (rune.value == util::kRuneError && rune.size == 1) break;  // not valid UTF-8
    if (taken + rune.size > kPathLimit) break;
    taken += rune.size;
  }
  result.resize(taken);
  return result;
}

void renderRequests(area& a, Cells& cells,
                    std::span<const std::shared_ptr<proto::HttpTxn>> transactions) {
  // Uses the height left by the previous drawing, so it has to come before the prints below change
  // h.
  a.Clear(cells);
  a.Printf(cells, 0, 0, "HTTP Requests");
  a.Printf(cells, 0, 1, "-------------");
  int row = 3;
  for (const auto& txn : transactions) {
    if (txn && txn->Req) {
      const auto& request = txn->Req->Request;
      a.Printf(cells, 0, row, "%s %v", request.method, truncatePath(request.url.path));
      if (const auto response = txn->Resp()) {
        const std::string& status = response->Response.status;
        a.APrintf(cells, statusColour(status), kStatusColumn, row, "%s", status);
      }
    }
    ++row;
  }
}

HttpView::HttpView(Private, mvc::Controller& /*ctl*/, std::shared_ptr<TermView> termView,
                   std::shared_ptr<proto::Http> httpProto, int column, int row)
    : termView_(std::move(termView)),
      httpProto_(std::move(httpProto)),
      // On the fan-out's own strand: a delivery is then a hand-off within one thread.
      txns_(std::make_shared<proto::Http::TxnBroadcast::Listener>(httpProto_->Txns->get_executor(),
                                                                  0)) {
  AddLogPrefix("view");
  AddLogPrefix("term");
  AddLogPrefix("http");
  area_.x = column;
  area_.y = row + 1;
  area_.w = 70;
  area_.h = 15;
}

std::shared_ptr<HttpView> newTermHttpView(mvc::Controller& ctl,
                                          std::shared_ptr<TermView> termView,
                                          std::shared_ptr<proto::Http> httpProto, int column,
                                          int row) {
  auto view = std::make_shared<HttpView>(HttpView::Private{}, ctl, std::move(termView),
                                         std::move(httpProto), column, row);
  ctl.Go([view] { return view->Run(); }, view->txns_->get_executor());
  return view;
}

asio::awaitable<void> HttpView::Run() {
  co_await httpProto_->Txns->Reg(txns_);
  for (;;) {
    auto [ec, txn] = co_await txns_->async_receive(util::kNoThrow);
    if (ec) co_return;  // Shutdown
    Debug("Got HTTP update");
    if (!txn) continue;
    if (firstSight(txn)) HttpRequests.Add(txn);
    co_await Render();
  }
}

asio::awaitable<void> HttpView::Render() {
  const auto transactions = HttpRequests.Slice();
  {
    // The frame must be gone before the co_await below: its std::mutex has to be released by the
    // thread that took it, and the coroutine may resume on another.
    auto frame = termView_->terminal().Lock();
    renderRequests(area_, frame, transactions);
  }
  co_await termView_->Flush();
}

asio::awaitable<void> HttpView::Shutdown() {
  proto::Http::TxnBroadcast::Leave(txns_);
  co_return;
}

bool HttpView::firstSight(const Txn& txn) {
  const std::weak_ptr<proto::HttpTxn> key = txn;
  if (awaitingResponse_.contains(key)) {
    // A "101" comes again as its WebSocket messages come: it stays known till it is freed.
    if (!txn->WebSocket()) awaitingResponse_.erase(key);
    return false;
  }
  awaitingResponse_.insert(key);
  if (awaitingResponse_.size() >= pruneAt_) {
    std::erase_if(awaitingResponse_, [](const auto& seen) { return seen.expired(); });
    pruneAt_ = std::max(kPruneFloor, 2 * awaitingResponse_.size());
  }
  return true;
}

}  // namespace kelvo::views::term
