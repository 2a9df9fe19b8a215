// One captured HTTP exchange of a local connection: the request written to the local service
// and the response read back from it.
//
// The capture makes the transaction and publishes it once with its request and once more when
// the response has been read (a "101" to a WebSocket request again as its messages come).
// Listeners may read the transaction in between, while the capture still fills in the response
// side, so Resp, Duration, Timings and WebSocket sit behind a lock. Every other
// field is set before the first publication and only read afterwards, except UserCtx, which
// belongs to the one consumer that fills it.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "proto/capture_budget.hpp"
#include "util/url.hpp"

namespace kelvo::proto {

class WsLog;

// Canonical header names ("Content-Type") to their values, in order of arrival.
using HttpHeader = std::map<std::string, std::vector<std::string>, std::less<>>;

// What the parser read of a request's line and header section.
struct ParsedRequest {
  std::string method;
  // The request target exactly as written on the request line, e.g. "/a%20b?x=1", "//a/b",
  // "http://host/x" or "*".
  std::string target;
  // Path and query of the request line ("//a/b" is a path, a '#' part of it); the capture sets
  // the scheme to "http" and the host to the request's host.
  util::Url url;
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  HttpHeader header;
  // Fields that came after the last chunk of a chunked body; never part of `header`.
  HttpHeader trailer;
  // The authority of an absolute-form target, else the "Host" header.
  std::string host;
  std::int64_t contentLength = 0;             // -1 when unknown
  std::vector<std::string> transferEncoding;  // e.g. {"chunked"}
};

// What the parser read of a response's status line and header section.
struct ParsedResponse {
  std::string status;  // code and reason phrase: "404 Not Found"
  int statusCode = 0;
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  HttpHeader header;
  HttpHeader trailer;               // as for requests
  std::int64_t contentLength = 0;  // -1 when unknown
  std::vector<std::string> transferEncoding;
};

// Bodies are kept up to this many bytes; the traffic itself is never cut.
inline constexpr std::size_t kBodyLimit = 256 * 1024;

struct HttpRequest {
  ParsedRequest Request;
  // The body without its transfer framing (chunks decoded, content codings such as gzip kept);
  // empty when there is none. At most kBodyLimit bytes: BodyTruncated tells that more came.
  std::string BodyBytes;
  bool BodyTruncated = false;
  // How many body bytes passed, kept or not.
  std::uint64_t BodySize = 0;
  // Why the request is not HTTP/1.1 as the standard has it ("bad target", "bad field"); ""
  // when it is. Such a request is listed as the local service got it: Request holds what a
  // lenient reading found, RawHead the start line and header section exactly as they came.
  std::string Malformed;
  std::string RawHead;
  // The request's bytes exactly as they were written to the service: its head and its body in
  // transfer framing, chunks and all; at most the head and kBodyLimit bytes after it, with
  // WireTruncated telling that more came.
  std::string Wire;
  bool WireTruncated = false;
};

struct HttpResponse {
  ParsedResponse Response;
  std::string BodyBytes;  // as for requests
  bool BodyTruncated = false;
  std::uint64_t BodySize = 0;
  std::string Malformed;  // as for requests
  // No response could be read: the service closed the connection without one, it broke, or
  // what came is no HTTP. Response.status says why ("no response: connection closed").
  bool NoResponse = false;
};

// When the phases of an exchange passed, on a monotonic clock; an instant is unset
// (time_since_epoch() zero) until its phase has been reached.
struct HttpTimings {
  using Instant = std::chrono::steady_clock::time_point;
  Instant RequestStart;   // the request's first byte was written
  Instant RequestEnd;     // its last byte
  Instant ResponseStart;  // the final response's first byte was read (not an interim one's)
  Instant ResponseEnd;    // its last byte, or when it failed

  // Sending the request, waiting for the first byte of its answer, receiving the answer; zero
  // where a phase is unknown or the phases overlapped (an answer that came early).
  std::chrono::nanoseconds Send() const { return span(RequestStart, RequestEnd); }
  std::chrono::nanoseconds Wait() const { return span(RequestEnd, ResponseStart); }
  std::chrono::nanoseconds Receive() const { return span(ResponseStart, ResponseEnd); }

 private:
  static std::chrono::nanoseconds span(Instant from, Instant to) {
    if (from == Instant{} || to == Instant{} || to < from) return std::chrono::nanoseconds{0};
    return to - from;
  }
};

class HttpTxn {
 public:
  std::shared_ptr<const HttpRequest> Req;
  // When the capture had read the request, body included.
  std::chrono::system_clock::time_point Start;
  // A consumer's own context: the web inspector keeps its record of the transaction here.
  std::any UserCtx;
  // The context that WrapConn was given for the connection.
  std::any ConnUserCtx;
  // What the transaction holds of the capture's memory budget, given back when it is freed.
  // The capture sets it before each publication; nobody else touches it.
  CaptureBudget::Charge Charge;

  // Absent until the response has been read, body included. When none can be read it is a
  // record with NoResponse set.
  std::shared_ptr<const HttpResponse> Resp() const {
    std::lock_guard lock(mu_);
    return resp_;
  }
  void SetResp(std::shared_ptr<const HttpResponse> resp) {
    std::lock_guard lock(mu_);
    resp_ = std::move(resp);
  }

  // From Start until the response's status line and headers had been read; 0 until then.
  std::chrono::nanoseconds Duration() const {
    std::lock_guard lock(mu_);
    return duration_;
  }
  void SetDuration(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mu_);
    duration_ = duration;
  }

  // The request's phases are set before the first publication, the response's before Resp.
  HttpTimings Timings() const {
    std::lock_guard lock(mu_);
    return timings_;
  }
  void SetTimings(const HttpTimings& timings) {
    std::lock_guard lock(mu_);
    timings_ = timings;
  }

  // The WebSocket messages that followed a "101 Switching Protocols" to a WebSocket request,
  // kept as they pass; absent on every other transaction.
  std::shared_ptr<WsLog> WebSocket() const {
    std::lock_guard lock(mu_);
    return webSocket_;
  }
  void SetWebSocket(std::shared_ptr<WsLog> log) {
    std::lock_guard lock(mu_);
    webSocket_ = std::move(log);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const HttpResponse> resp_;
  std::chrono::nanoseconds duration_{0};
  HttpTimings timings_;
  std::shared_ptr<WsLog> webSocket_;
};

}  // namespace kelvo::proto
