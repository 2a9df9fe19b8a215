// An in-memory connection for the fuzz targets: reads hand out the given pieces one at a time,
// then the end of stream; writes are kept; log lines are formatted (so the formatter runs on
// fuzzed text too) and kept.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "conn/conn.hpp"
#include "conn/errors.hpp"
#include "util/format.hpp"

namespace kelvo::fuzz {

// Read and Write never suspend, so a coroutine using them runs on without waiting for sockets or
// timers. Closing and setting deadlines report success and change nothing: pieces still queued can
// be read after Close.
class MemoryConn final : public conn::Conn {
 public:
  explicit MemoryConn(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Adds behind whatever is still queued. An empty piece makes one Read return 0 bytes without an
  // error, which differs from the end of stream, 0 bytes with eof.
  void Send(std::vector<std::string> pieces) {
    for (auto& p : pieces) pieces_.push_back(std::move(p));
  }

  // Mutable because logAt is const and still has to record its line.
  mutable std::vector<std::string> lines;

  boost::asio::awaitable<conn::IoResult> Read(std::span<char> buffer) override {
    if (pieces_.empty()) co_return conn::IoResult{0, conn::Errc::eof};
    auto& piece = pieces_.front();
    // At most one piece per call, so the piece boundaries show up as short reads: with "abcde"
    // queued, a 3-byte buffer gets "abc", then "de".
    const std::size_t n = std::min(buffer.size(), piece.size());
    std::copy_n(piece.begin(), n, buffer.begin());
    piece.erase(0, n);
    // Popping comes last, since `piece` refers to the front element and dangles afterwards.
    if (piece.empty()) pieces_.pop_front();
    co_return conn::IoResult{n, {}};
  }
  boost::asio::awaitable<conn::IoResult> Write(std::span<const char> data) override {
    written_.append(data.data(), data.size());
    co_return conn::IoResult{data.size(), {}};
  }
  // Counts the front piece alone: with pieces of 3 and 5 bytes queued it gives 3, not 8.
  std::size_t Buffered() const override { return pieces_.empty() ? 0 : pieces_.front().size(); }
  util::MaybeError Close() override { return std::nullopt; }
  util::MaybeError CloseRead() override { return std::nullopt; }
  conn::Addr LocalAddr() const override { return {"tcp", std::nullopt, 0}; }
  conn::Addr RemoteAddr() const override { return {"tcp", std::nullopt, 0}; }
  util::MaybeError SetDeadline(conn::Clock::time_point) override { return std::nullopt; }
  util::MaybeError SetReadDeadline(conn::Clock::time_point) override { return std::nullopt; }
  util::MaybeError SetWriteDeadline(conn::Clock::time_point) override { return std::nullopt; }
  std::string Id() const override { return "prv:1"; }
  void SetType(std::string_view) override {}
  void ServTls(std::shared_ptr<const conn::TlsConfig>) override {}
  const boost::asio::any_io_executor& get_executor() const override { return executor_; }
  void AddLogPrefix(std::string_view) override {}
  void ClearLogPrefixes() override {}

 protected:
  util::Error logAt(log::Level, std::uint_least32_t, std::string_view format,
                    std::span<const util::FmtArg> args) const override {
    // Without arguments the text is kept unformatted at every level, so a '%' in it stays as it
    // is.
    std::string text = args.empty() ? std::string(format) : util::Format(format, args);
    lines.push_back(text);
    return util::Error(std::move(text));
  }

 private:
  boost::asio::any_io_executor executor_;
  std::deque<std::string> pieces_;
  std::string written_;
};

}  // namespace kelvo::fuzz
