#include "proto/http_pairing.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <iterator>

#include "conn/errors.hpp"
#include "proto/http_records.hpp"
#include "proto/lenient_head.hpp"

namespace kelvo::proto {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// A header section larger than this is not captured (the traffic still flows).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

template <class Fields>
std::size_t fieldCount(const Fields& fields) {
  return static_cast<std::size_t>(std::distance(fields.begin(), fields.end()));
}

// The parser stops once the header is complete, so the fields of the header can be told from
// trailers that may follow in the same bytes; from then on it parses eagerly (afterHeader).
template <class Parser>
void configure(Parser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
}

template <class Parser>
std::size_t afterHeader(Parser& parser) {
  parser.eager(true);
  return fieldCount(parser.get().base());
}

// Why no response could be read, as the row shows it.
std::string noResponseStatus(const error_code& ec, bool unreadable) {
  if (unreadable) return "unreadable response: " + ec.message();
  if (ec == conn::Errc::eof || ec == conn::Errc::closed || ec == conn::Errc::unexpected_eof ||
      ec == asio::error::eof) {
    return "no response: connection closed";
  }
  if (ec == asio::error::connection_reset) return "no response: connection reset";
  return "no response: " + ec.message();
}

// The middle of a body of known length, with nothing held back: the parser takes the bytes
// where they are, with no copy and no further step (an upload, a download). False when they must
// go through the held bytes instead.
template <class Parser>
bool tookInPlace(Parser& parser, std::span<const char> bytes) {
  if (!parser.is_header_done()) return false;
  const auto remaining = parser.content_length_remaining();
  if (!remaining || *remaining <= bytes.size()) return false;
  error_code ec;
  parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  return true;
}

// How far the head of the message being read was searched for its end, and how it was read.
struct HeadState {
  std::size_t searched = 0;
  // The strict parser refused the head for this reason: it was read leniently.
  std::optional<std::string> refused;
  std::optional<LenientHead> lenient;
};

// The head at the start of `held`, given to the strict parser only once it has come whole, so
// that whether it is refused never depends on how its bytes were cut. A refused head is read
// again leniently and its tidied form goes to a fresh parser (`fresh` makes it), which then
// frames the body. Returns the bytes of the head as they came, once it is read; 0 with `ec`
// need_more before that, or with why not even a lenient reading can frame it.
template <class Parser, class Fresh>
std::size_t putHead(std::optional<Parser>& parser, const Fresh& fresh, std::string_view held,
                    bool isRequest, HeadState& state, error_code& ec) {
  const std::string_view window = held.substr(0, kHeaderLimit);
  const auto end = FindHeadEnd(window, state.searched);
  state.searched = window.size();
  if (!end && held.size() < kHeaderLimit) {
    ec = http::error::need_more;
    return 0;
  }
  // Only the head: whether and why it is refused must not depend on what came after it.
  const std::string_view head = end ? held.substr(0, *end) : window;
  const std::size_t used = parser->put(asio::buffer(head.data(), head.size()), ec);
  if (parser->is_header_done()) {
    ec = {};
    return used;
  }
  if (!end) {
    if (!ec || ec == http::error::need_more) ec = http::error::header_limit;
    return 0;
  }
  // A whole head the strict parser does not take: a line end it cannot see is a bare LF.
  const bool named = ec && ec != http::error::need_more;
  state.refused = (named ? ec : error_code(http::error::bad_line_ending)).message();
  fresh();
  state.lenient = ReadLenientHead(held.substr(0, *end), isRequest);
  if (state.lenient->tidied.empty()) {
    ec = isRequest ? http::error::bad_method : http::error::bad_version;
    return 0;
  }
  parser->put(asio::buffer(state.lenient->tidied), ec);
  if (!ec && !parser->is_header_done()) ec = http::error::partial_message;
  return ec ? 0 : *end;
}

}  // namespace

struct HttpPairing::Parsers {
  std::optional<RequestParser> request;
  std::size_t requestFields = 0;  // fields of the request's header section
  std::string requestHead;        // the head's bytes as they came
  HeadState requestState;
  HttpTimings::Instant requestStart;  // its first byte came
  // The request's bytes as they came, up to wireLimit (its head and a body's worth after it).
  std::string requestWire;
  std::size_t wireLimit = kHeaderLimit;
  bool wireTruncated = false;
  std::optional<ResponseParser> response;
  std::size_t responseFields = 0;
  HeadState responseState;

  void ResetRequest() {
    request.reset();
    requestHead.clear();
    requestState = {};
    requestStart = {};
    requestWire.clear();
    wireLimit = kHeaderLimit;
    wireTruncated = false;
  }
  void KeepWire(std::string_view bytes) {
    const std::size_t room = wireLimit - std::min(wireLimit, requestWire.size());
    if (bytes.size() > room) wireTruncated = true;
    requestWire.append(bytes.substr(0, room));
  }
  void ResetResponse() {
    response.reset();
    responseState = {};
  }
};

// One request and its response, from the request's head on.
struct HttpPairing::Exchange {
  bool head = false;       // a HEAD request: its response has no body
  bool websocket = false;  // the request asks to switch to WebSocket
  std::shared_ptr<HttpTxn> txn;  // made once the request is complete
  bool headSeen = false;         // the response's status line and header were read
  std::optional<HttpTimings::Instant> headAt;  // ... before the request was complete
  HttpTimings timings;  // given to the transaction as they are learnt
  // Read in full (or as far as it went) before the request was complete: delivered then.
  std::shared_ptr<HttpResponse> response;
  bool responseBroken = false;  // the response's body broke off
  std::optional<error_code> failure;  // the response's head could not be read
  bool unreadable = false;             // ... because what came is no HTTP response
};

HttpPairing::HttpPairing(std::any context)
    : context_(std::move(context)), parsers_(std::make_unique<Parsers>()) {}

HttpPairing::~HttpPairing() = default;

void HttpPairing::Request(std::span<const char> bytes) {
  if (stopped_ || reqStopped_ || bytes.empty()) return;
  if (parsers_->request && reqHeld_.empty() && tookInPlace(*parsers_->request, bytes)) {
    parsers_->KeepWire(std::string_view(bytes.data(), bytes.size()));
    return;
  }
  if (reqHeld_.empty()) reqHeldAt_ = now_.mono;
  reqLastAt_ = now_.mono;
  reqHeld_.append(bytes.data(), bytes.size());
  pumpRequests();
}

void HttpPairing::Response(std::span<const char> bytes) {
  // After a response that could not be read, no byte of the stream can be paired any more.
  if (stopped_ || unanswered_ || bytes.empty()) return;
  // A response parser past its header belongs to the oldest exchange, whose head was read.
  if (parsers_->response && resHeld_.empty() && tookInPlace(*parsers_->response, bytes)) return;
  if (resHeld_.empty()) resHeldAt_ = now_.mono;
  resLastAt_ = now_.mono;
  resHeld_.append(bytes.data(), bytes.size());
  pumpResponses();
}

void HttpPairing::ResponseEnd(error_code ec) {
  if (stopped_ || resEnded_) return;
  resEnded_ = true;
  resEndError_ = ec ? ec : error_code(conn::Errc::eof);
  pumpResponses();
}

void HttpPairing::End() {
  if (stopped_) return;
  if (!reqStopped_ && parsers_->request) {
    if (parsers_->request->is_header_done()) {
      // A request whose head was read is finished with whatever came of its body.
      log(log::Level::Warning, "Failed to extract request body: %v",
          error_code(conn::Errc::unexpected_eof).message());
      finishRequest(true);
    } else if (!reqHeld_.empty()) {
      // A head cut by the end of the connection: what came is still listed.
      const std::string why = error_code(conn::Errc::unexpected_eof).message();
      listUnreadable(why, why);
    }
  }
  reqStopped_ = true;
  if (!resEnded_) {
    resEnded_ = true;
    resEndError_ = conn::Errc::closed;
  }
  pumpResponses();
  if (!stopped_) stop();
}

void HttpPairing::pumpRequests() {
  while (!stopped_ && !reqStopped_ && !reqHeld_.empty() && requestStep()) {
  }
  if (!stopped_ && reqStopped_ && exchanges_.empty()) stop();
}

// One step of the request parser over the held bytes; false when it needs more of them.
bool HttpPairing::requestStep() {
  if (!parsers_->request) {
    configure(parsers_->request.emplace());
    parsers_->requestStart = reqHeldAt_;
  }
  const bool headerBefore = parsers_->request->is_header_done();
  error_code ec;
  std::size_t used = 0;
  if (headerBefore) {
    used = parsers_->request->put(asio::buffer(reqHeld_), ec);
  } else {
    const auto fresh = [this] { configure(parsers_->request.emplace()); };
    used = putHead(parsers_->request, fresh, reqHeld_, true, parsers_->requestState, ec);
    if (ec == http::error::need_more) return false;
    if (!parsers_->request->is_header_done()) {
      // Not even a lenient reading can tell where this request ends.
      listUnreadable(parsers_->requestState.refused.value_or(ec.message()), ec.message());
      return false;
    }
    parsers_->requestHead = reqHeld_.substr(0, used);
    parsers_->wireLimit = used + kBodyLimit;
  }
  parsers_->KeepWire(std::string_view(reqHeld_).substr(0, used));
  reqHeld_.erase(0, used);
  if (used > 0 && !reqHeld_.empty()) reqHeldAt_ = reqLastAt_;
  RequestParser& parser = *parsers_->request;

  if (!headerBefore && parser.is_header_done()) {
    if (exchanges_.size() >= kPendingLimit) {
      warnLimit("HTTP capture stopped: %v requests were waiting for their responses",
                exchanges_.size());
      return false;
    }
    parsers_->requestFields = afterHeader(parser);
    const auto& m = parser.get();
    Exchange& exchange = exchanges_.emplace_back();
    exchange.head = m.method_string() == "HEAD";
    const auto upgrade = m.find(http::field::upgrade);
    exchange.websocket = upgrade != m.end() && upgrade->value() == "websocket";
    // A response that came early can be read now that its request's method is known.
    pumpResponses();
    if (stopped_) return false;
  }

  if (ec == http::error::need_more) return false;
  if (ec) {
    // A broken body still gives the transaction with what was read.
    log(log::Level::Warning, "Failed to extract request body: %v", ec.message());
    finishRequest(true);
    return false;
  }
  if (parser.is_done()) {
    finishRequest(false);
    return true;
  }
  return used > 0;
}

void HttpPairing::finishRequest(bool bodyFailed) {
  RequestParser& parser = *parsers_->request;
  auto request = std::make_shared<HttpRequest>();
  bool targetRead = true;
  request->Request = parsedRequest(parser, parsers_->requestFields, targetRead);
  if (const HeadState& head = parsers_->requestState; head.lenient) {
    lenientRequest(*head.lenient, request->Request);
    request->Malformed = *head.refused;
  } else if (!targetRead) {
    request->Malformed = "bad target";
  }
  if (!request->Malformed.empty()) request->RawHead = std::move(parsers_->requestHead);
  keepBody(*request, std::move(parser.get().body()));
  request->Wire = std::move(parsers_->requestWire);
  request->WireTruncated = parsers_->wireTruncated;
  const HttpTimings::Instant started = parsers_->requestStart;
  parsers_->ResetRequest();
  if (bodyFailed) reqStopped_ = true;
  publishRequest(exchanges_.back(), std::move(request), started);
}

// The row of a request whose end cannot be told: its head as it came and what a lenient reading
// made of it. Nothing after it on the connection can be read as requests.
void HttpPairing::listUnreadable(const std::string& malformed, const std::string& why) {
  // Its head as far as it goes: to its blank line, else the most a head may take (which came
  // whole, or the connection ended before it).
  const std::string_view window = std::string_view(reqHeld_).substr(0, kHeaderLimit);
  const std::string_view raw = window.substr(0, FindHeadEnd(window).value_or(window.size()));
  auto request = std::make_shared<HttpRequest>();
  lenientRequest(ReadLenientHead(raw, true), request->Request);
  request->Malformed = malformed;
  request->RawHead = std::string(raw);
  request->Wire = request->RawHead;
  const HttpTimings::Instant started = reqHeldAt_;
  log(log::Level::Warning, "HTTP capture stopped: a request could not be read: %v", why);
  parsers_->ResetRequest();
  reqHeld_ = {};
  reqStopped_ = true;
  if (exchanges_.size() >= kPendingLimit) {
    warnLimit("HTTP capture stopped: %v requests were waiting for their responses",
              exchanges_.size());
    return;
  }
  publishRequest(exchanges_.emplace_back(), std::move(request), started);
}

void HttpPairing::publishRequest(Exchange& exchange, std::shared_ptr<HttpRequest> request,
                                 HttpTimings::Instant started) {
  exchange.timings.RequestStart = started;
  exchange.timings.RequestEnd = now_.mono;
  auto txn = std::make_shared<HttpTxn>();
  txn->Req = std::move(request);
  txn->Start = now_.wall;
  txn->SetTimings(exchange.timings);
  txn->ConnUserCtx = context_;
  exchange.txn = std::move(txn);
  if (unanswered_) {
    listUnanswered(exchange, false);
    if (reqStopped_ && exchanges_.empty()) stop();
    return;
  }
  // Behind an unanswered one it is announced once the responses before it are complete.
  if (&exchange == &exchanges_.front()) announce(exchange);
  pumpResponses();
}

// The oldest exchange's request is complete: its first publication, and whatever its response
// already gave.
void HttpPairing::announce(Exchange& exchange) {
  act(Action::Kind::kRequestComplete, exchange.txn);
  if (exchange.headAt) setDuration(exchange);
  if (exchange.response || exchange.failure) deliverResponse(exchange);
}

void HttpPairing::pumpResponses() {
  while (!stopped_ && !exchanges_.empty() && responseStep()) {
  }
  if (stopped_) return;
  if (reqStopped_ && exchanges_.empty()) {
    stop();
  } else if (resHeld_.size() > kHeldLimit) {
    warnLimit("HTTP capture stopped: %v bytes of responses came before their requests",
              resHeld_.size());
  }
}

void HttpPairing::newResponseParser(const Exchange& exchange) {
  configure(parsers_->response.emplace());
  if (exchange.head) parsers_->response->skip(true);
}

// One step of the response parser for the oldest exchange; false when it needs more bytes or
// the exchange waits for its request.
bool HttpPairing::responseStep() {
  Exchange& exchange = exchanges_.front();
  if (unanswered_ || exchange.response || exchange.failure) return false;
  if (!parsers_->response) newResponseParser(exchange);
  // The first byte of its answer (an interim answer's does not count).
  if (exchange.timings.ResponseStart == HttpTimings::Instant{} && !resHeld_.empty()) {
    exchange.timings.ResponseStart = resHeldAt_;
  }
  const bool headerBefore = parsers_->response->is_header_done();

  error_code ec = http::error::need_more;
  std::size_t used = 0;
  if (headerBefore) {
    if (!resHeld_.empty()) used = parsers_->response->put(asio::buffer(resHeld_), ec);
  } else if (!resHeld_.empty()) {
    const auto fresh = [this, &exchange] { newResponseParser(exchange); };
    used = putHead(parsers_->response, fresh, resHeld_, false, parsers_->responseState, ec);
    if (ec && ec != http::error::need_more) {
      failResponse(exchange, ec, true);
      return false;
    }
  }
  resHeld_.erase(0, used);
  if (used > 0 && !resHeld_.empty()) resHeldAt_ = resLastAt_;
  ResponseParser& parser = *parsers_->response;

  if (!exchange.headSeen && parser.is_header_done()) {
    const unsigned code = parser.get().result_int();
    if (code >= 100 && code < 200 && code != 101) {
      // An interim answer: the final one follows on the same connection.
      parsers_->ResetResponse();
      exchange.timings.ResponseStart = {};
      return true;
    }
    exchange.headSeen = true;
    parsers_->responseFields = afterHeader(parser);
    setDuration(exchange);
  }

  if (parser.is_done()) {
    finishResponse(exchange, true);
    return true;
  }
  if (ec && ec != http::error::need_more) {
    if (!exchange.headSeen) {
      failResponse(exchange, ec, true);
      return false;
    }
    finishResponse(exchange, false);
    return true;
  }
  // The parser stops at the end of the header; the body follows in the same bytes.
  if (used > 0 && !resHeld_.empty()) return true;
  if (!resEnded_) return false;

  if (!parser.is_header_done()) {
    // Nothing of a response, or a head cut short.
    if (resHeld_.empty()) {
      failResponse(exchange, resEndError_, false);
    } else {
      failResponse(exchange, conn::Errc::unexpected_eof, true);
    }
    return false;
  }
  // The stream ended with this response unfinished: a body that runs to the end of the stream
  // is complete now.
  error_code eof;
  parser.put_eof(eof);
  if (!eof && parser.is_done()) {
    finishResponse(exchange, true);
    return true;
  }
  finishResponse(exchange, false);
  return true;
}

void HttpPairing::finishResponse(Exchange& exchange, bool complete) {
  ResponseParser& parser = *parsers_->response;
  auto response = std::make_shared<HttpResponse>();
  response->Response = parsedResponse(parser, parsers_->responseFields);
  if (const HeadState& head = parsers_->responseState; head.lenient) {
    lenientResponse(*head.lenient, response->Response);
    response->Malformed = *head.refused;
  }
  keepBody(*response, std::move(parser.get().body()));
  parsers_->ResetResponse();
  exchange.timings.ResponseEnd = now_.mono;
  exchange.response = std::move(response);
  exchange.responseBroken = !complete;
  if (exchange.txn) deliverResponse(exchange);
}

void HttpPairing::failResponse(Exchange& exchange, const error_code& ec, bool unreadable) {
  parsers_->ResetResponse();
  exchange.timings.ResponseEnd = now_.mono;
  exchange.failure = ec;
  exchange.unreadable = unreadable;
  if (exchange.txn) deliverResponse(exchange);
}

// The oldest exchange, request complete, gets its response's outcome.
void HttpPairing::deliverResponse(Exchange& exchange) {
  if (exchange.failure) {
    if (!exchange.headSeen) setDuration(exchange);
    log(log::Level::Warning, "Error reading response from server: %v",
        exchange.failure->message());
    // Nothing more can be paired on this connection: this request and the complete ones behind
    // it are listed as unanswered, never left waiting.
    unanswered_ = noResponseStatus(*exchange.failure, exchange.unreadable);
    // This one was announced; the complete requests behind it were waiting for it.
    for (bool announced = true; !exchanges_.empty() && exchanges_.front().txn; announced = false) {
      listUnanswered(exchanges_.front(), announced);
    }
    // Requests read after this are listed the same way, whenever they come: what is listed
    // must not depend on how the two directions' bytes were interleaved.
    resHeld_ = {};
    if (reqStopped_ && exchanges_.empty()) stop();
    return;
  }
  exchange.txn->SetTimings(exchange.timings);
  exchange.txn->SetResp(exchange.response);
  act(Action::Kind::kResponseComplete, exchange.txn);
  const bool upgraded = exchange.websocket;
  const bool broken = exchange.responseBroken;
  exchanges_.pop_front();
  if (upgraded) {
    log(log::Level::Info, "Upgrading to websocket", std::nullopt);
    stop();
  } else if (broken || (reqStopped_ && exchanges_.empty())) {
    stop();
  } else if (!exchanges_.empty() && exchanges_.front().txn) {
    announce(exchanges_.front());
  }
}

// No response can come for the oldest exchange (unanswered_ says why): it is listed, completed.
void HttpPairing::listUnanswered(Exchange& exchange, bool announced) {
  if (!announced) act(Action::Kind::kRequestComplete, exchange.txn);
  auto none = std::make_shared<HttpResponse>();
  none->NoResponse = true;
  none->Response.status = *unanswered_;
  exchange.txn->SetTimings(exchange.timings);
  exchange.txn->SetResp(std::move(none));
  act(Action::Kind::kResponseComplete, exchange.txn);
  exchanges_.pop_front();
}

void HttpPairing::setDuration(Exchange& exchange) {
  if (!exchange.txn) {
    exchange.headAt = now_.mono;
    return;
  }
  const auto at = exchange.headAt.value_or(now_.mono);
  exchange.headAt.reset();
  const auto duration = std::max(std::chrono::nanoseconds{0},
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     at - exchange.timings.RequestEnd));
  exchange.txn->SetDuration(duration);
  act(Action::Kind::kResponseHead, exchange.txn);
}

void HttpPairing::warnLimit(std::string_view format, std::size_t amount) {
  log(log::Level::Warning, format, std::to_string(amount));
  stop();
}

void HttpPairing::stop() {
  if (stopped_) return;
  stopped_ = true;
  reqStopped_ = true;
  reqHeld_ = {};
  resHeld_ = {};
  exchanges_.clear();
  parsers_->ResetRequest();
  parsers_->ResetResponse();
  act(Action::Kind::kStop, nullptr);
}

void HttpPairing::log(log::Level level, std::string_view format,
                      std::optional<std::string> detail) {
  Action& action = actions_.emplace_back();
  action.kind = Action::Kind::kLog;
  action.level = level;
  action.format = format;
  action.hasDetail = detail.has_value();
  if (detail) action.detail = std::move(*detail);
}

void HttpPairing::act(Action::Kind kind, const std::shared_ptr<HttpTxn>& txn) {
  Action& action = actions_.emplace_back();
  action.kind = kind;
  action.txn = txn;
}

}  // namespace kelvo::proto
