#include "proto/http_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

#include "conn/errors.hpp"
#include "proto/canonical_header.hpp"

namespace kelvo::proto {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Response bytes held while their request is not complete yet.
constexpr std::size_t kEarlyResponseLimit = 64 * 1024;
// A header section larger than this is not captured (the traffic still flows).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// A message body that keeps a bounded prefix of the bytes and only counts the rest.
struct PrefixBody {
  struct value_type {
    std::string bytes;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        const std::size_t room = kBodyLimit - std::min(kBodyLimit, body_.bytes.size());
        const std::size_t keep = std::min(room, b.size());
        body_.bytes.append(static_cast<const char*>(b.data()), keep);
        if (keep < b.size()) body_.truncated = true;
        n += b.size();
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<PrefixBody>;
using ResponseParser = http::response_parser<PrefixBody>;

template <class Parser>
void configure(Parser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(true);
}

std::string protoText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// The header section as the platform keeps it: canonical names, values in order of arrival,
// without the framing the parser already took care of.
template <class Fields>
HttpHeader headerOf(const Fields& fields, bool isRequest) {
  HttpHeader header;
  for (const auto& field : fields) {
    std::string name = CanonicalHeaderKey(field.name_string());
    if (name == "Transfer-Encoding" || (isRequest && name == "Host")) continue;
    header[name].emplace_back(field.value());
  }
  return header;
}

std::optional<ParsedRequest> parsedRequest(const RequestParser& parser) {
  const auto& m = parser.get();
  ParsedRequest r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  auto url = util::ParseUrl(r.target);
  if (!url) return std::nullopt;
  r.url = std::move(*url);
  r.proto_major = static_cast<int>(m.version() / 10);
  r.proto_minor = static_cast<int>(m.version() % 10);
  r.proto = protoText(m.version());
  r.header = headerOf(m.base(), true);
  r.host = std::string(m[http::field::host]);
  if (r.host.empty()) r.host = r.url.host;
  r.url.scheme = "http";
  r.url.host = r.host;
  if (m.chunked()) {
    r.content_length = -1;
    r.transfer_encoding = {"chunked"};
  } else if (const auto length = parser.content_length()) {
    r.content_length = static_cast<std::int64_t>(*length);
  }
  return r;
}

ParsedResponse parsedResponse(const ResponseParser& parser) {
  const auto& m = parser.get();
  ParsedResponse r;
  r.status_code = static_cast<int>(m.result_int());
  r.status = std::to_string(r.status_code) + " " + std::string(m.reason());
  r.proto_major = static_cast<int>(m.version() / 10);
  r.proto_minor = static_cast<int>(m.version() % 10);
  r.proto = protoText(m.version());
  r.header = headerOf(m.base(), false);
  if (m.chunked()) {
    r.content_length = -1;
    r.transfer_encoding = {"chunked"};
  } else if (const auto length = parser.content_length()) {
    r.content_length = static_cast<std::int64_t>(*length);
  } else {
    r.content_length = parser.need_eof() ? -1 : 0;
  }
  return r;
}

bool asksForWebSocket(const HttpRequest& request) {
  const auto it = request.Request.header.find("Upgrade");
  return it != request.Request.header.end() && !it->second.empty() &&
         it->second.front() == "websocket";
}

}  // namespace

struct HttpCapture::Parsers {
  std::optional<RequestParser> request;
  std::optional<ResponseParser> response;
};

HttpCapture::HttpCapture(std::shared_ptr<Http::TxnBroadcast> txns,
                         std::shared_ptr<util::Meter> reqMeter,
                         std::shared_ptr<util::Timer> reqTimer, std::any context,
                         conn::ConnPtr connection)
    : txns_(std::move(txns)),
      reqMeter_(std::move(reqMeter)),
      reqTimer_(std::move(reqTimer)),
      context_(std::move(context)),
      connection_(std::move(connection)),
      parsers_(std::make_unique<Parsers>()),
      responseDone_(connection_->get_executor()) {}

HttpCapture::~HttpCapture() = default;

void HttpCapture::Closed() { stopBoth(); }

void HttpCapture::stopBoth() {
  reqStopped_ = true;
  resStopped_ = true;
  reqBacklog_.clear();
  resBacklog_.clear();
  responseDone_.cancel();
}

asio::awaitable<void> HttpCapture::waitForResponseSide() {
  while (current_ && !resStopped_) {
    responseDone_.expires_at(asio::steady_timer::time_point::max());
    co_await responseDone_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> HttpCapture::Written(std::span<const char> bytes) {
  if (reqStopped_) co_return;
  reqBacklog_.append(bytes.data(), bytes.size());
  while (!reqStopped_ && !reqBacklog_.empty()) {
    if (!parsers_->request) configure(parsers_->request.emplace());
    RequestParser& parser = *parsers_->request;
    error_code ec;
    const std::size_t used = parser.put(asio::buffer(reqBacklog_), ec);
    reqBacklog_.erase(0, used);
    if (ec == http::error::need_more) break;

    bool bodyFailed = false;
    if (ec) {
      // Garbage before a complete header ends the capture silently; a broken body still gives
      // the transaction with what was read.
      if (!parser.is_header_done()) {
        reqStopped_ = true;
        if (!current_) resStopped_ = true;
        co_return;
      }
      connection_->Warn("Failed to extract request body: %v", ec.message());
      bodyFailed = true;
    } else if (!parser.is_done()) {
      if (used == 0) break;
      continue;
    }

    reqMeter_->Mark(1);
    auto parsed = parsedRequest(parser);
    auto body = std::move(parser.get().body());
    parsers_->request.reset();
    if (!parsed) {
      reqStopped_ = true;
      if (!current_) resStopped_ = true;
      co_return;
    }

    auto request = std::make_shared<HttpRequest>();
    request->Request = std::move(*parsed);
    request->BodyBytes = std::move(body.bytes);
    request->BodyTruncated = body.truncated;
    auto txn = std::make_shared<HttpTxn>();
    txn->Req = std::move(request);
    txn->Start = std::chrono::system_clock::now();
    txn->ConnUserCtx = context_;
    if (bodyFailed) reqStopped_ = true;

    // The previous transaction must be complete before this one is published.
    co_await waitForResponseSide();
    if (resStopped_) {
      reqStopped_ = true;
      co_return;
    }
    co_await txns_->In(txn);
    current_ = std::move(txn);
    currentHeaderSeen_ = false;
    currentBytesSeen_ = false;
    co_await processResponses();
  }
}

asio::awaitable<void> HttpCapture::Read(std::span<const char> bytes, error_code ec) {
  if (resStopped_) co_return;
  // The middle of a body of known length, with nothing held back: the parser takes the bytes
  // where they are, with no copy and no further step (the common case of a download).
  if (!ec && !resBusy_ && current_ && currentHeaderSeen_ && parsers_->response &&
      resBacklog_.empty()) {
    ResponseParser& parser = *parsers_->response;
    const auto remaining = parser.content_length_remaining();
    if (remaining && *remaining > bytes.size()) {
      error_code put;
      parser.put(asio::buffer(bytes.data(), bytes.size()), put);
      if (parser.content_length_remaining() == *remaining - bytes.size()) co_return;
      bytes = {};  // taken all the same; the usual path below sorts out what the parser says
    }
  }
  resBacklog_.append(bytes.data(), bytes.size());
  if (ec) {
    resEnded_ = true;
    resEndError_ = ec;
  }
  if (!current_ && resBacklog_.size() > kEarlyResponseLimit) {
    stopBoth();
    co_return;
  }
  co_await processResponses();
}

asio::awaitable<void> HttpCapture::processResponses() {
  if (resBusy_) co_return;
  resBusy_ = true;
  struct NotBusy {
    bool& busy;
    ~NotBusy() { busy = false; }
  } notBusy{resBusy_};

  while (current_ && !resStopped_) {
    if (!parsers_->response) {
      configure(parsers_->response.emplace());
      if (current_->Req->Request.method == "HEAD") parsers_->response->skip(true);
    }
    ResponseParser& parser = *parsers_->response;

    error_code ec = http::error::need_more;
    std::size_t used = 0;
    if (!resBacklog_.empty()) {
      used = parser.put(asio::buffer(resBacklog_), ec);
      resBacklog_.erase(0, used);
      if (used > 0) currentBytesSeen_ = true;
    }

    const auto setDuration = [this] {
      const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now() - current_->Start);
      current_->SetDuration(duration);
      reqTimer_->Update(duration);
    };
    if (!currentHeaderSeen_ && parser.is_header_done()) {
      const unsigned code = parser.get().result_int();
      if (code >= 100 && code < 200 && code != 101) {
        // An interim answer: the final one follows on the same connection.
        parsers_->response.reset();
        continue;
      }
      currentHeaderSeen_ = true;
      setDuration();
    }

    bool complete = parser.is_done();
    if (!complete && !ec) {
      // The parser stops at the end of the header; the body follows in the same bytes.
      if (!resBacklog_.empty() && used > 0) continue;
      ec = http::error::need_more;
    }
    if (!complete && ec == http::error::need_more) {
      if (!resEnded_) break;  // more bytes will come
      // A parser that got nothing would take the end of the stream for an empty message.
      error_code eof = http::error::partial_message;
      if (parser.got_some()) parser.put_eof(eof);
      complete = !eof && parser.is_done();
      if (!complete) {
        ec = currentBytesSeen_ ? error_code(conn::Errc::unexpected_eof) : resEndError_;
      }
    }
    if (!complete) {
      if (!currentHeaderSeen_) {
        setDuration();
        connection_->Warn("Error reading response from server: %v", ec.message());
        stopBoth();
        current_.reset();
        co_return;
      }
      // The body broke off: the transaction goes on with what was read.
    }

    auto response = std::make_shared<HttpResponse>();
    response->Response = parsedResponse(parser);
    response->BodyBytes = std::move(parser.get().body().bytes);
    response->BodyTruncated = parser.get().body().truncated;
    parsers_->response.reset();
    current_->SetResp(std::move(response));

    co_await txns_->In(current_);
    const bool upgraded = asksForWebSocket(*current_->Req);
    current_.reset();
    responseDone_.cancel();
    if (upgraded) {
      connection_->Info("Upgrading to websocket");
      stopBoth();
    } else if (!complete || reqStopped_) {
      stopBoth();
    }
  }
}

}  // namespace kelvo::proto
