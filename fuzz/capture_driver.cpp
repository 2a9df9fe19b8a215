#include "fuzz/capture_driver.hpp"

#include <any>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>

#include "conn/errors.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/memory_conn.hpp"
#include "proto/http.hpp"
#include "proto/http_capture.hpp"

namespace kelvo::fuzz {

namespace asio = boost::asio;

namespace {

std::string headerText(const proto::HttpHeader& header) {
  std::string out;
  for (const auto& [name, values] : header) {
    for (const auto& value : values) out += name + ": " + value + "\n";
  }
  return out;
}

std::string describe(const proto::HttpTxn& txn, int publications) {
  const auto& q = txn.Req->Request;
  std::string out = "request " + q.method + " " + q.target + " " + q.proto + " host=" + q.host +
                    " length=" + std::to_string(q.content_length) + "\n" + headerText(q.header) +
                    "body[" + std::to_string(txn.Req->BodyBytes.size()) + "]" +
                    (txn.Req->BodyTruncated ? " cut" : "") + "=" + txn.Req->BodyBytes + "\n";
  if (const auto resp = txn.Resp()) {
    const auto& r = resp->Response;
    out += "response " + r.status + " " + r.proto + " length=" + std::to_string(r.content_length) +
           "\n" + headerText(r.header) + "body[" + std::to_string(resp->BodyBytes.size()) + "]" +
           (resp->BodyTruncated ? " cut" : "") + "=" + resp->BodyBytes + "\n";
  } else {
    out += "no response\n";
  }
  return out + "published " + std::to_string(publications);
}

}  // namespace

CaptureOutcome RunCapture(const std::vector<std::string>& requestPieces,
                          const std::vector<std::string>& responsePieces) {
  asio::io_context io;
  const asio::any_io_executor ex = io.get_executor();
  auto http = proto::NewHttp(ex);
  auto connection = std::make_shared<MemoryConn>(ex);
  auto capture = std::make_shared<proto::HttpCapture>(
      http->Txns, std::make_shared<util::Meter>(), std::make_shared<util::Timer>(), std::any{},
      connection);

  std::vector<std::shared_ptr<proto::HttpTxn>> order;
  std::map<const proto::HttpTxn*, int> publications;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        auto listener = co_await http->Txns->Reg();
        for (;;) {
          auto [ec, txn] = co_await listener->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          if (publications[txn.get()]++ == 0) order.push_back(txn);
        }
      },
      asio::detached);

  bool written = false;
  bool read = false;
  asio::steady_timer endGate(ex, asio::steady_timer::time_point::max());
  bool gateOpen = false;
  const auto openGate = [&] {
    gateOpen = true;
    endGate.cancel();
  };

  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        co_await asio::post(ex, asio::use_awaitable);
        for (const auto& piece : requestPieces) {
          co_await capture->Written(piece);
          co_await asio::post(ex, asio::use_awaitable);
        }
        written = true;
        openGate();
      },
      asio::detached);
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        co_await asio::post(ex, asio::use_awaitable);
        for (const auto& piece : responsePieces) {
          co_await capture->Read(piece, {});
          co_await asio::post(ex, asio::use_awaitable);
        }
        while (!gateOpen) co_await endGate.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await capture->Read({}, conn::Errc::eof);
        read = true;
      },
      asio::detached);

  // Run what can run; when everything waits, let the response stream end (a service that
  // closes), and when everything waits again, stop.
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() > 0) continue;
    if (!gateOpen) {
      openGate();
      continue;
    }
    break;
  }
  CaptureOutcome outcome;
  outcome.finished = written && read;
  capture->Closed();
  if (io.stopped()) io.restart();
  io.poll();
  for (const auto& txn : order) outcome.transactions.push_back(describe(*txn, publications[txn.get()]));
  return outcome;
}

void CheckCapture(const std::string& requests, const std::string& responses,
                  const std::vector<std::size_t>& requestSizes,
                  const std::vector<std::size_t>& responseSizes) {
  const auto split = RunCapture(Pieces(requests, requestSizes), Pieces(responses, responseSizes));
  if (!split.finished) Fail("the capture holds the traffic after both streams ended");
  for (const auto& txn : split.transactions) {
    if (!txn.ends_with("published 2") && !(txn.find("\nno response\n") != std::string::npos &&
                                           txn.ends_with("published 1"))) {
      Fail("a transaction was published neither once without nor twice with its response", txn);
    }
  }
  if (requestSizes.empty() && responseSizes.empty()) return;
  const auto whole = RunCapture(Pieces(requests, {}), Pieces(responses, {}));
  if (whole.transactions != split.transactions) {
    std::string detail;
    const std::size_t n = std::max(whole.transactions.size(), split.transactions.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::string a = i < whole.transactions.size() ? whole.transactions[i] : "(none)";
      const std::string b = i < split.transactions.size() ? split.transactions[i] : "(none)";
      if (a != b) {
        detail = "whole:\n" + a + "\nsplit:\n" + b;
        break;
      }
    }
    Fail("what the capture publishes depends on how the bytes were split", detail);
  }
}

}  // namespace kelvo::fuzz
