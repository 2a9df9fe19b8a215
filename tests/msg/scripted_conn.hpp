// An in-memory connection for the message tests: reads hand out scripted chunks, writes are
// recorded, log lines are kept.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "conn/conn.hpp"
#include "conn/errors.hpp"
#include "util/format.hpp"

namespace kelvo::msg::testing {

class ScriptedConn final : public conn::Conn {
 public:
  struct LogLine {
    log::Level level;
    std::string text;
  };

  explicit ScriptedConn(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The next bytes the peer sends; one read never takes more than one chunk, so chunks model
  // the pieces in which data arrives.
  void Send(std::string chunk) { chunks_.push_back(std::move(chunk)); }
  // What reads report once every chunk is taken (the end of stream unless set).
  void EndWith(boost::system::error_code ec) { end_ = ec; }

  // Stores every write in pieces of `size` bytes and lets other tasks run after each piece, as
  // a socket that takes a long write bit by bit does.
  void SplitWrites(std::size_t size) { piece_ = size; }
  void FailWrites(boost::system::error_code ec) { write_error_ = ec; }

  const std::string& Written() const { return written_; }
  std::size_t WriteCalls() const { return write_calls_; }
  const std::vector<LogLine>& Log() const { return log_; }

  boost::asio::awaitable<conn::IoResult> Read(std::span<char> buffer) override {
    if (chunks_.empty()) co_return conn::IoResult{0, end_};
    auto& chunk = chunks_.front();
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::copy_n(chunk.begin(), n, buffer.begin());
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    co_return conn::IoResult{n, {}};
  }

  boost::asio::awaitable<conn::IoResult> Write(std::span<const char> data) override {
    ++write_calls_;
    if (write_error_) co_return conn::IoResult{0, write_error_};
    const std::size_t piece = piece_ == 0 ? data.size() : piece_;
    for (std::size_t done = 0; done < data.size(); done += piece) {
      const auto part = data.subspan(done, std::min(piece, data.size() - done));
      written_.append(part.data(), part.size());
      if (piece_ != 0) co_await boost::asio::post(executor_, boost::asio::use_awaitable);
    }
    co_return conn::IoResult{data.size(), {}};
  }

  std::size_t Buffered() const override { return chunks_.empty() ? 0 : chunks_.front().size(); }
  util::MaybeError Close() override { return std::nullopt; }
  util::MaybeError CloseRead() override { return std::nullopt; }
  conn::Addr LocalAddr() const override { return {"tcp", std::nullopt, 0}; }
  conn::Addr RemoteAddr() const override { return {"tcp", std::nullopt, 0}; }
  util::MaybeError SetDeadline(conn::Clock::time_point) override { return std::nullopt; }
  util::MaybeError SetReadDeadline(conn::Clock::time_point) override { return std::nullopt; }
  util::MaybeError SetWriteDeadline(conn::Clock::time_point) override { return std::nullopt; }
  std::string Id() const override { return "ctl:1"; }
  void SetType(std::string_view) override {}
  void ServTls(std::shared_ptr<const conn::TlsConfig>) override {}
  const boost::asio::any_io_executor& get_executor() const override { return executor_; }
  void AddLogPrefix(std::string_view) override {}
  void ClearLogPrefixes() override {}

 protected:
  util::Error logAt(log::Level level, std::uint_least32_t, std::string_view format,
                    std::span<const util::FmtArg> args) const override {
    // Like the real loggers, a text without arguments is written as it stands.
    std::string text = args.empty() ? std::string(format) : util::Format(format, args);
    log_.push_back({level, text});
    return util::Error(std::move(text));
  }

 private:
  boost::asio::any_io_executor executor_;
  std::deque<std::string> chunks_;
  boost::system::error_code end_ = conn::Errc::eof;
  std::size_t piece_ = 0;
  boost::system::error_code write_error_;
  std::string written_;
  std::size_t write_calls_ = 0;
  mutable std::vector<LogLine> log_;
};

}  // namespace kelvo::msg::testing
