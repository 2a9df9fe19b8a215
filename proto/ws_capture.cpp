#include "proto/ws_capture.hpp"

#include <string>
#include <utility>
#include <vector>

#include "proto/canonical_header.hpp"

namespace kelvo::proto {
namespace {

WsDeflate negotiated(const HttpTxn& txn) {
  const auto response = txn.Resp();
  if (!response) return {};
  const auto& header = response->Response.header;
  const auto it = header.find(CanonicalHeaderKey("Sec-WebSocket-Extensions"));
  if (it == header.end()) return {};
  return ParseWsExtensions(it->second);
}

}  // namespace

WsCapture::WsCapture(std::shared_ptr<HttpTxn> txn)
    : txn_(std::move(txn)),
      log_(std::make_shared<WsLog>()),
      toService_(WsDirection::kToService, negotiated(*txn_)),
      fromService_(WsDirection::kFromService, negotiated(*txn_)) {
  txn_->SetWebSocket(log_);
}

bool WsCapture::Written(std::span<const char> bytes, std::chrono::system_clock::time_point now) {
  return feed(toService_, bytes, now);
}

bool WsCapture::Read(std::span<const char> bytes, std::chrono::system_clock::time_point now) {
  return feed(fromService_, bytes, now);
}

bool WsCapture::feed(WsFrames& frames, std::span<const char> bytes,
                     std::chrono::system_clock::time_point now) {
  if (frames.Stopped() || bytes.empty()) return false;
  frames.Feed(bytes, now);
  std::vector<WsMessage> messages = frames.Take();
  const bool added = !messages.empty();
  if (added) log_->Add(std::move(messages));
  if (frames.Stopped()) {
    const auto direction = &frames == &toService_ ? WsDirection::kToService
                                                  : WsDirection::kFromService;
    log_->Stopped(direction, *frames.StopReason());
    return true;
  }
  return added;
}

}  // namespace kelvo::proto
