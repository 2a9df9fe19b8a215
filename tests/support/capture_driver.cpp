/*
 * Drives HttpPairing with the two byte streams of a connection and calls Fail when its actions
 * come in a wrong order or its results depend on how the bytes arrived. RunCapture feeds the
 * pieces in one of three interleavings, and a Recorder takes the actions after each call and
 * counts the publications of each transaction. At the end the transactions become text, which
 * CheckCapture compares between a split run and two others.
 */
#include "tests/support/capture_driver.hpp"

#include <map>
#include <memory>

#include "conn/errors.hpp"
#include "fuzz/fuzz_input.hpp"
#include "proto/http_pairing.hpp"

namespace kelvo::fuzz {

namespace {

using proto::HttpPairing;

// Gives a line to each value, so a repeated header counts once per value and the order of its
// values is compared too.
std::string headerText(const proto::HttpHeader& header) {
  std::string out;
  for (const auto& [name, values] : header) {
    for (const auto& value : values) out += name + ": " + value + "\n";
  }
  return out;
}

// A template because request and response records are separate types that share these three body
// fields. Four bytes held of a BodySize of 10 read as: body[4/10] cut=0123.
template <class Record>
std::string bodyText(const Record& record) {
  return "body[" + std::to_string(record.BodyBytes.size()) + "/" +
         std::to_string(record.BodySize) + "]" + (record.BodyTruncated ? " cut" : "") + "=" +
         record.BodyBytes + "\n";
}

// Whatever is written here is compared by CheckCapture, so a field that may rightly differ with
// the splitting of the bytes must stay out.
std::string describe(const proto::HttpTxn& txn, int publications) {
  const auto& q = txn.Req->Request;
  std::string out = "request " + q.method + " " + q.target + " " + q.proto + " host=" + q.host +
                    " path=" + q.url.path + " length=" + std::to_string(q.contentLength) + "\n" +
                    headerText(q.header) + "trailer:\n" + headerText(q.trailer) +
                    bodyText(*txn.Req) + "malformed=" + txn.Req->Malformed +
                    " raw=" + txn.Req->RawHead + "\n" + "wire" +
                    (txn.Req->WireTruncated ? " cut" : "") + "=" + txn.Req->Wire + "\n";
  if (const auto resp = txn.Resp()) {
    const auto& r = resp->Response;
    out += "response " + r.status + " " + r.proto + " length=" + std::to_string(r.contentLength) +
           "\n" + headerText(r.header) + "trailer:\n" + headerText(r.trailer) + bodyText(*resp) +
           "malformed=" + resp->Malformed + (resp->NoResponse ? " none" : "") + "\n";
  } else {
    out += "no response\n";
  }
  return out + "published " + std::to_string(publications);
}

// Checks each action against what came before and keeps the outcome.
class Recorder {
 public:
  // Has to run after each call into the pairing, so that a failure shows up at the step that
  // caused it.
  void Take(HttpPairing& pairing) {
    using Kind = HttpPairing::Action::Kind;
    for (const auto& action : pairing.Actions()) {
      // stopped_ is set inside this loop, so an action that follows the stop in the same batch is
      // caught as well, even a second stop.
      if (stopped_) Fail("the machine acted after it stopped");
      switch (action.kind) {
        case Kind::kRequestComplete:
          // A count of 2 means that both the request and its response were published. Until then
          // no later request may be announced.
          if (!order_.empty() && publications_[order_.back().get()] != 2) {
            Fail("a transaction was announced before the one before it got its response");
          }
          // A new key starts at 0, so the first announcement passes and leaves 1; the response
          // then finds 1 and leaves 2.
          if (publications_[action.txn.get()]++ != 0) Fail("a request was announced twice");
          order_.push_back(action.txn);
          break;
        case Kind::kResponseHead:
          if (order_.empty() || order_.back() != action.txn) {
            Fail("a response head came for another than the latest request");
          }
          break;
        case Kind::kResponseComplete:
          if (!action.txn->Resp()) Fail("a response was published without its record");
          if (order_.empty() || order_.back() != action.txn) {
            Fail("a response was published for another than the latest request");
          }
          if (publications_[action.txn.get()]++ != 1) Fail("a response was published twice");
          break;
        case Kind::kLog:
          log_.push_back(std::string(action.format) + " " + action.detail);
          break;
        case Kind::kStop:
          stopped_ = true;
          break;
      }
    }
    // Without this the next call would count the same actions again and report a request announced
    // twice.
    pairing.ClearActions();
    if (pairing.Stopped() != stopped_) Fail("Stopped() and the Stop action disagree");
  }

  CaptureOutcome Outcome() const {
    CaptureOutcome outcome;
    for (const auto& txn : order_) {
      const int n = publications_.at(txn.get());
      const std::string text = describe(*txn, n);
      // A count of 1 is allowed only when no response record exists. A response whose record was
      // set but which was not published by the end fails here.
      if (n != 2 && !(n == 1 && !txn->Resp())) {
        Fail("a transaction was published neither once without nor twice with its response", text);
      }
      outcome.transactions.push_back(text);
    }
    outcome.log = log_;
    return outcome;
  }

  bool Stopped() const { return stopped_; }

 private:
  // Holding the transactions keeps their addresses from being reused, which the raw pointer keys
  // of publications_ rely on.
  std::vector<std::shared_ptr<proto::HttpTxn>> order_;
  std::map<const proto::HttpTxn*, int> publications_;
  std::vector<std::string> log_;
  bool stopped_ = false;
};

}  // namespace

CaptureOutcome RunCapture(const std::vector<std::string>& requestPieces,
                          const std::vector<std::string>& responsePieces, Interleave order) {
  HttpPairing pairing(std::any{});
  Recorder recorder;
  const auto request = [&](std::size_t i) {
    pairing.Request(requestPieces[i]);
    recorder.Take(pairing);
  };
  const auto response = [&](std::size_t i) {
    pairing.Response(responsePieces[i]);
    recorder.Take(pairing);
  };
  const auto responseEnd = [&] {
    pairing.ResponseEnd(conn::Errc::eof);
    recorder.Take(pairing);
  };

  switch (order) {
    case Interleave::kAlternate:
      // When one side runs out, the other goes on alone: 3 request and 1 response pieces give
      // request, response, request, request.
      for (std::size_t i = 0; i < std::max(requestPieces.size(), responsePieces.size()); ++i) {
        if (i < requestPieces.size()) request(i);
        if (i < responsePieces.size()) response(i);
      }
      responseEnd();
      break;
    case Interleave::kRequestsFirst:
      for (std::size_t i = 0; i < requestPieces.size(); ++i) request(i);
      for (std::size_t i = 0; i < responsePieces.size(); ++i) response(i);
      responseEnd();
      break;
    case Interleave::kResponsesFirst:
      // Here the responses, and even their end, come before the first request byte, so the pairing
      // has to hold them until their requests are known.
      for (std::size_t i = 0; i < responsePieces.size(); ++i) response(i);
      responseEnd();
      for (std::size_t i = 0; i < requestPieces.size(); ++i) request(i);
      break;
  }
  // The end of the responses need not stop the machine, but after End() a stop is required, and
  // Take() checks the last actions before the outcome is read.
  pairing.End();
  recorder.Take(pairing);
  if (!recorder.Stopped()) Fail("the machine did not stop at the end of the connection");
  return recorder.Outcome();
}

void CheckCapture(const std::string& requests, const std::string& responses,
                  const std::vector<std::size_t>& requestSizes,
                  const std::vector<std::size_t>& responseSizes) {
  const auto split = RunCapture(Pieces(requests, requestSizes), Pieces(responses, responseSizes),
                                Interleave::kAlternate);
  for (const Interleave order : {Interleave::kRequestsFirst, Interleave::kResponsesFirst}) {
    const auto whole = RunCapture(Pieces(requests, {}), Pieces(responses, {}), order);
    // Log lines are left out of the comparison, so they may differ between runs.
    if (whole.transactions == split.transactions) continue;
    std::string detail;
    const std::size_t n = std::max(whole.transactions.size(), split.transactions.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Runs up to the longer list with a placeholder for the missing side, so a transaction that
      // one run lacks shows up as the difference. Only the first difference is reported.
      const std::string a = i < whole.transactions.size() ? whole.transactions[i] : "(none)";
      const std::string b = i < split.transactions.size() ? split.transactions[i] : "(none)";
      if (a != b) {
        detail = "whole:\n" + a + "\nsplit:\n" + b;
        break;
      }
    }
    Fail("what the capture publishes depends on how the bytes were split or interleaved", detail);
  }
}

}  // namespace kelvo::fuzz
