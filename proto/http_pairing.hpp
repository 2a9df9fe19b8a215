// The HTTP of one local connection read as transactions, free of any I/O: the bytes written to
// the service (requests) and the bytes read back from it (responses) go in, in the order they
// passed, and what was learnt comes out as actions for the caller to carry out: a request is
// complete (the first publication), a response head was read (its Duration is set), a response
// is complete (the second publication), a line to log, capture has stopped.
//
// An exchange passes these phases, in this order:
//   1. the request's first byte is written (Timings' RequestStart);
//   2. its last byte, body included (RequestEnd): the first publication, kRequestComplete, with
//      Start set; a pipelined request's comes once the answers before it are complete;
//   3. interim answers (1xx but 101), if any, which end no phase;
//   4. the final answer's first byte is read (ResponseStart): the wait is over;
//   5. its head has been read whole, or no answer can come: Duration is set, from RequestEnd to
//      then, and kResponseHead says so;
//   6. its last byte, or the failure (ResponseEnd): the second publication, kResponseComplete,
//      with Resp set (a NoResponse record where no answer came) and the timings.
//
// Requests and responses pair strictly in order: the n-th response answers the n-th request, and
// a transaction's second publication comes before the next one's first (a pipelined request is
// announced once the responses before it are complete).
// Bytes of one side may come before the other side has caught up (a response read before the
// write of its request was reported, an early "100 Continue" or error): they are held until
// they can be parsed, never dropped while the connection lives. End() finishes what is held as
// the end of the stream, so a close-delimited body is complete then.
//
// Every exchange that passed is listed. A head the strict parser refuses (a control byte in the
// target, a space in a header name) is read again leniently, as the service may well have
// accepted it: listed as it came, flagged Malformed, and capture goes on where its framing can
// still be told. Where it cannot, that request is the last one listed, with one log line. A
// request the service leaves unanswered gets a NoResponse record saying why.
//
// The machine reads no clock: the caller says when the calls that follow happen (At), and the
// transactions' Start, Duration and phase timings are taken from that.
//
// Capture never changes the traffic: at anything it cannot follow it stops, and from then on
// takes nothing more (Stopped()).
#pragma once

#include <any>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"
#include "proto/http_txn.hpp"

namespace kelvo::proto {

class HttpPairing {
 public:
  // Bytes held because their turn has not come (a response with no request to pair it with
  // yet); beyond this, capture of the connection stops with one warning.
  static constexpr std::size_t kHeldLimit = 8 * 1024 * 1024;
  // Requests read whose responses have not come; beyond this, capture stops with one warning.
  static constexpr std::size_t kPendingLimit = 1024;

  struct Action {
    enum class Kind {
      kRequestComplete,   // the transaction's first publication
      kResponseHead,      // its Duration has just been set: the response head was read, or failed
      kResponseComplete,  // its second publication: Resp is set
      kLog,               // a line to log through the connection
      kStop,              // nothing more will be captured on this connection
    };
    Kind kind;
    std::shared_ptr<HttpTxn> txn;  // for the first three kinds
    log::Level level = log::Level::Info;
    std::string_view format;  // takes one %v, `detail`, when hasDetail
    std::string detail;
    bool hasDetail = false;
  };

  // When something happened: a wall clock reading for the transaction's Start, a monotonic one
  // for its durations.
  struct Time {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point mono;
  };

  // `context` becomes every transaction's ConnUserCtx.
  explicit HttpPairing(std::any context);
  ~HttpPairing();
  HttpPairing(const HttpPairing&) = delete;
  HttpPairing& operator=(const HttpPairing&) = delete;

  // The calls from now on happen at `now`, until the next At.
  void At(Time now) { now_ = now; }

  // Bytes written to the service.
  void Request(std::span<const char> bytes);
  // Bytes read from the service.
  void Response(std::span<const char> bytes);
  // The read side ended, at its end of stream or with a failure.
  void ResponseEnd(boost::system::error_code ec);
  // The connection is gone: what is held is finished as if both streams ended here.
  void End();

  bool Stopped() const { return stopped_; }

  // What the calls since the last Clear produced, in order.
  const std::vector<Action>& Actions() const { return actions_; }
  void ClearActions() { actions_.clear(); }

 private:
  struct Parsers;
  struct Exchange;

  void pumpRequests();
  void pumpResponses();
  bool requestStep();
  bool responseStep();
  void finishRequest(bool bodyFailed);
  void listUnreadable(const std::string& malformed, const std::string& why);
  void publishRequest(Exchange& exchange, std::shared_ptr<HttpRequest> request,
                      HttpTimings::Instant started);
  void announce(Exchange& exchange);
  void newResponseParser(const Exchange& exchange);
  void finishResponse(Exchange& exchange, bool complete);
  void deliverResponse(Exchange& exchange);
  void failResponse(Exchange& exchange, const boost::system::error_code& ec, bool unreadable);
  void listUnanswered(Exchange& exchange, bool announced);
  void setDuration(Exchange& exchange);
  void warnLimit(std::string_view format, std::size_t amount);
  void stop();
  void log(log::Level level, std::string_view format, std::optional<std::string> detail);
  void act(Action::Kind kind, const std::shared_ptr<HttpTxn>& txn);

  std::any context_;
  std::unique_ptr<Parsers> parsers_;
  std::deque<Exchange> exchanges_;  // front: the response being read; back: the request
  std::string reqHeld_;             // request bytes the parser has not taken yet
  std::string resHeld_;             // response bytes the parser has not taken yet
  // When the first held byte came, and when the last bytes were given: a message that starts
  // behind another one in the held bytes came no later than that.
  HttpTimings::Instant reqHeldAt_, reqLastAt_, resHeldAt_, resLastAt_;
  Time now_;
  bool reqStopped_ = false;         // no more requests are read
  bool resEnded_ = false;           // the response stream ended; resHeld_ is all there is
  boost::system::error_code resEndError_;
  // No response can be paired any more (the stream ended, broke or is no HTTP), for this
  // reason: every request still read is listed with it.
  std::optional<std::string> unanswered_;
  bool stopped_ = false;
  std::vector<Action> actions_;
};

}  // namespace kelvo::proto
