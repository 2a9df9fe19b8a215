#include "proto/http.hpp"

namespace kelvo::proto {

Http::Http(const boost::asio::any_io_executor& ex)
    : Txns(TxnBroadcast::NewBroadcast(ex)),
      reqGauge_(std::make_shared<util::Gauge>()),
      reqMeter_(std::make_shared<util::Meter>()),
      reqTimer_(std::make_shared<util::Timer>()) {}

std::string Http::GetName() const { return "http"; }

conn::ConnPtr Http::WrapConn(conn::ConnPtr connection, std::any context) const {
  // The capture goes here: a tee around `connection`, whose two copies a request task and a
  // response task read as HTTP, publishing each transaction (with `context` as its ConnUserCtx)
  // on Txns. Until then the traffic passes unobserved.
  static_cast<void>(context);
  return connection;
}

std::shared_ptr<Http> NewHttp(const boost::asio::any_io_executor& ex) {
  return std::make_shared<Http>(ex);
}

}  // namespace kelvo::proto
