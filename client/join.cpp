#include "client/join.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "conn/errors.hpp"

namespace kelvo::client {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kStepSize = 256;
// Four TLS records: the connection sends them in one go.
constexpr std::size_t kGatherLimit = 64 * 1024;

// One direction of a join; logs how it ended and closes both ends.
asio::awaitable<std::int64_t> copyDirection(conn::ConnPtr dst, conn::ConnPtr src,
                                            conn::Clock::time_point* firstWrite) {
  const CopyResult result = co_await leakyCopy(*dst, *src);
  if (firstWrite != nullptr) *firstWrite = result.firstWrite;
  // A normal end: the source's end of stream, or `closed`, which is what every read or write
  // reports once a connection was closed under it (the other direction ended first and closed
  // both ends, or the HTTP idle limit closed the local one).
  const bool quiet =
      !result.error || result.error == conn::Errc::eof || result.error == conn::Errc::closed;
  if (quiet) {
    src->Debug("Copied %d bytes to %s", result.written, dst->Id());
  } else {
    src->Warn("Copied %d bytes to %s before failing with error %v", result.written, dst->Id(),
              result.error.message());
  }
  src->Close();
  dst->Close();
  co_return result.written;
}

}  // namespace

conn::LeakyBuf& copyBuffers() {
  static conn::LeakyBuf pool(kStepSize, 4096);
  return pool;
}

asio::awaitable<CopyResult> leakyCopy(conn::Conn& dst, conn::Conn& src) {
  conn::PooledBuffer buffer(copyBuffers());
  std::vector<char> gathered;  // steps whose bytes wait for the source to run dry
  CopyResult result;
  src.SetIdleLimit(kJoinIdleLimit);
  dst.SetIdleLimit(kJoinIdleLimit);
  for (;;) {
    // Activity for both ends' idle limits (an HTTP connection's shorter one included): a store,
    // no clock read, on every step.
    src.Touch();
    dst.Touch();

    const conn::IoResult read = co_await src.Read({buffer.data(), buffer.size()});
    if (read.n > 0) {
      std::span<const char> step(buffer.data(), read.n);
      // The first bytes go out at once: the peer may be waiting for them (a greeting) while
      // the rest comes.
      const bool first = result.firstWrite == conn::Clock::time_point{};
      const bool more = !read.ec && !first && src.Buffered() > 0;
      if (more && gathered.size() + step.size() < kGatherLimit) {
        gathered.insert(gathered.end(), step.begin(), step.end());
        continue;
      }
      if (!gathered.empty()) {
        gathered.insert(gathered.end(), step.begin(), step.end());
        step = gathered;
      }
      const conn::IoResult wrote = co_await dst.Write(step);
      if (wrote.n > 0) result.written += static_cast<std::int64_t>(wrote.n);
      if (first && wrote.n > 0) result.firstWrite = conn::Clock::now();
      if (wrote.ec) {
        result.error = wrote.ec;
        co_return result;
      }
      if (wrote.n < step.size()) {
        result.error = conn::Errc::short_write;
        co_return result;
      }
      // A burst is over when the source runs dry: its gathering room is not kept for an idle
      // connection.
      if (more) {
        gathered.clear();
      } else {
        gathered = {};
      }
    }
    if (read.ec == conn::Errc::eof) co_return result;
    if (read.ec) {
      result.error = read.ec;
      co_return result;
    }
  }
}

asio::awaitable<std::pair<std::int64_t, std::int64_t>> clientJoin(conn::ConnPtr a,
                                                                  conn::ConnPtr b,
                                                                  FirstWrites* first) {
  using namespace asio::experimental::awaitable_operators;
  auto intoA = copyDirection(a, b, first ? &first->intoA : nullptr);
  auto intoB = copyDirection(b, a, first ? &first->intoB : nullptr);
  a->Info("Joined with connection %s", b->Id());
  auto [toA, toB] = co_await (std::move(intoA) && std::move(intoB));
  co_return std::pair{toA, toB};
}

}  // namespace kelvo::client
