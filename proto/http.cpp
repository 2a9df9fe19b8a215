#include "proto/http.hpp"

#include "conn/errors.hpp"
#include "conn/tee.hpp"
#include "proto/http_capture.hpp"

namespace kelvo::proto {

Http::Http(const boost::asio::any_io_executor& ex, std::size_t captureBudget)
    : Txns(TxnBroadcast::NewBroadcast(ex)),
      Budget(CaptureBudget::New(captureBudget, log::NewPrefixLogger("http", "capture"))),
      reqGauge_(std::make_shared<util::Gauge>()),
      reqMeter_(std::make_shared<util::Meter>()),
      reqTimer_(std::make_shared<util::Timer>()) {}

std::string Http::GetName() const { return "http"; }

conn::ConnPtr Http::WrapConn(conn::ConnPtr connection, std::any context) const {
  auto capture = std::make_shared<HttpCapture>(Txns, Budget, reqMeter_, reqTimer_, std::move(context),
                                               connection);
  return conn::NewTee(std::move(connection), std::move(capture));
}

void Http::ListOwnAnswer(conn::ConnPtr connection, std::any context, std::string_view request,
                         std::string_view response) const {
  const auto capture = std::make_shared<HttpCapture>(Txns, Budget, reqMeter_, reqTimer_,
                                                     std::move(context), std::move(connection));
  capture->Written(request);
  capture->Read(response, conn::Errc::eof);
  capture->Closed();
}

std::shared_ptr<Http> NewHttp(const boost::asio::any_io_executor& ex, std::size_t captureBudget) {
  return std::make_shared<Http>(ex, captureBudget);
}

}  // namespace kelvo::proto
