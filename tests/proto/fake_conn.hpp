// A connection that carries nothing: enough to hand to a protocol wrapper and compare what
// comes back.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <string>
#include <utility>

#include "conn/conn.hpp"

namespace kelvo::proto::testing {

// Reads and writes complete at once with an error, and closing or setting a deadline reports
// success without effect. The type is the only state that changes.
class FakeConn : public conn::Conn {
 public:
  // The default executor is empty, which is enough as long as no work is started on it; otherwise
  // pass a real one.
  explicit FakeConn(boost::asio::any_io_executor ex = {}) : executor_(std::move(ex)) {}

  boost::asio::awaitable<conn::IoResult> Read(std::span<char>) override { co_return unsupported(); }
  boost::asio::awaitable<conn::IoResult> Write(std::span<const char>) override {
    co_return unsupported();
  }
  std::size_t Buffered() const override { return 0; }

  util::MaybeError Close() override { return std::nullopt; }
  util::MaybeError CloseRead() override { return std::nullopt; }

  conn::Addr LocalAddr() const override { return {"tcp", std::nullopt, 0}; }
  conn::Addr RemoteAddr() const override { return {"tcp", std::nullopt, 0}; }

  util::MaybeError SetDeadline(conn::Clock::time_point) override { return std::nullopt; }
  util::MaybeError SetReadDeadline(conn::Clock::time_point) override { return std::nullopt; }
  util::MaybeError SetWriteDeadline(conn::Clock::time_point) override { return std::nullopt; }

  // Shows the last type set: "fake:0" at first, "http:0" after SetType("http").
  std::string Id() const override { return type_ + ":0"; }
  void SetType(std::string_view type) override { type_ = type; }
  void ServTls(std::shared_ptr<const conn::TlsConfig>) override {}

  const boost::asio::any_io_executor& get_executor() const override { return executor_; }

  void AddLogPrefix(std::string_view) override {}
  void ClearLogPrefixes() override {}

 protected:
  // The format is returned unexpanded, with its arguments ignored and nothing recorded.
  util::Error logAt(log::Level, std::uint_least32_t, std::string_view format,
                    std::span<const util::FmtArg>) const override {
    return util::Error(std::string(format));
  }

 private:
  // An error instead of zero bytes with success, so a caller that loops until failure stops.
  static conn::IoResult unsupported() { return {0, boost::asio::error::operation_not_supported}; }

  boost::asio::any_io_executor executor_;
  std::string type_ = "fake";
};

}  // namespace kelvo::proto::testing
