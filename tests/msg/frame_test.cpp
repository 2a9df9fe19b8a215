// The frame reader and writer with one failure moved through every read and write they make.
#include "msg/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include "conn/errors.hpp"
#include "msg/framed_conn.hpp"
#include "tests/msg/test_support.hpp"
#include "tests/support/bounded_run.hpp"
#include "tests/support/fail_matrix.hpp"
#include "tests/support/memory_conn.hpp"

namespace {

namespace asio = boost::asio;
namespace conn = kelvo::conn;
using boost::system::error_code;
using kelvo::msg::testing::Frame;
using kelvo::testing::FailCount;
using kelvo::testing::FailMatrix;
using kelvo::testing::MemoryConn;
using kelvo::testing::RunBounded;

constexpr std::size_t kPrefixSize = 8;

// What a failing read or write may report: a peer's reset, a passed deadline, a close.
const std::vector<error_code>& failures() {
  static const std::vector<error_code> errors = {asio::error::connection_reset,
                                                 conn::Errc::timeout, conn::Errc::closed};
  return errors;
}

std::string body(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 31);
  return s;
}

// `stream` cut at `cuts` (ascending offsets), each piece one arrival.
std::vector<std::string> pieces(const std::string& stream, const std::vector<std::size_t>& cuts) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    out.push_back(stream.substr(from, cut - from));
    from = cut;
  }
  out.push_back(stream.substr(from));
  return out;
}

// Reads frames until one fails; each body as "body: ...", the failure as "error: ...".
asio::awaitable<std::vector<std::string>> readAll(MemoryConn& connection) {
  std::vector<std::string> out;
  for (;;) {
    auto frame = co_await kelvo::msg::readFrame(connection, true);
    if (!frame) {
      out.push_back("error: " + frame.error().Message());
      co_return out;
    }
    out.push_back("body: " + *frame);
  }
}

// What the reader must give when the stream's operations fail with `ec` after `delivered` bytes
// arrived: every frame that arrived whole, then the failure of the one it cut.
std::vector<std::string> expectedReads(const std::vector<std::string>& bodies,
                                       std::size_t delivered, error_code ec) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (const auto& b : bodies) {
    if (delivered < start + kPrefixSize + b.size()) break;
    out.push_back("body: " + b);
    start += kPrefixSize + b.size();
  }
  const std::size_t into = delivered - start;
  std::string error = ec.message();
  if (ec == conn::Errc::eof && into > 0 && into < kPrefixSize) error = "unexpected EOF";
  if (ec == conn::Errc::eof && into >= kPrefixSize) {
    error = "Expected to read " + std::to_string(bodies[out.size()].size()) +
            " bytes, but only read " + std::to_string(into - kPrefixSize);
  }
  out.push_back("error: " + error);
  return out;
}

std::size_t delivered(const MemoryConn& connection) {
  std::size_t n = 0;
  for (const std::size_t read : connection.ReadSizes()) n += read;
  return n;
}

// Heap bytes in use, the large blocks that glibc maps on their own included.
std::size_t heapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A peer can announce the largest body and then send almost nothing: the reader holds what came,
// not what was announced, and still reports the cut body as such.
TEST(FrameLimits, AnAnnouncedBodyCostsOnlyTheBytesThatCame) {
  asio::io_context io;
  MemoryConn connection(io.get_executor());
  connection.StayOpen();
  connection.Send(Frame("0123456789", kelvo::msg::kMaxBodySize));
  const std::size_t before = heapInUse();
  auto reading = asio::co_spawn(io, kelvo::msg::readFrame(connection, false), asio::use_future);
  while (io.poll() > 0) {
  }
  const std::size_t waiting = heapInUse();
  EXPECT_LT(waiting, before + (1u << 20)) << "held while 10 of 16 MiB came: " << waiting - before;

  connection.EndWith(conn::Errc::eof);
  io.restart();
  io.run();
  const auto frame = reading.get();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().Message(), "Expected to read 16777216 bytes, but only read 10");
}

// Bodies larger than the first buffer, arriving in pieces of every size, come out whole.
TEST(FrameLimits, ABodyGrowingOverManyArrivalsIsReadWhole) {
  for (const std::size_t size : {std::size_t{16 << 10}, std::size_t{(16 << 10) + 1},
                                 std::size_t{300'000}, std::size_t{1 << 20}}) {
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}, size + 8}) {
      asio::io_context io;
      MemoryConn connection(io.get_executor());
      const std::string b = body(size, 'k');
      const std::string frame = Frame(b);
      for (std::size_t at = 0; at < frame.size(); at += piece) {
        connection.Send(frame.substr(at, piece));
      }
      connection.Send(Frame("next"));
      const auto bodies = RunBounded(io, readAll(connection));
      ASSERT_TRUE(bodies) << "hung";
      ASSERT_EQ(bodies->size(), 3u) << size << "/" << piece;
      EXPECT_TRUE((*bodies)[0] == "body: " + b) << size << "/" << piece;
      EXPECT_EQ((*bodies)[1], "body: next");
      EXPECT_EQ((*bodies)[2], "error: EOF");
    }
  }
}

TEST(FrameFaults, EveryReadFailureEndsTheReadingWithThatError) {
  const std::vector<std::string> bodies = {R"({"Type":"Ping","Payload":{}})", body(300, 'a')};
  const std::string stream = Frame(bodies[0]) + Frame(bodies[1]);
  const std::size_t second = kPrefixSize + bodies[0].size();
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  const struct {
    const char* name;
    std::vector<std::size_t> cuts;
  } splits[] = {
      {"all at once", {}},
      {"frame by frame", {second}},
      {"cut inside prefixes and bodies", {3, kPrefixSize + 10, second + 5, second + 100}},
      {"byte by byte", everyByte},
  };
  // The end of stream too: where it cuts a frame, the reader must say so.
  std::vector<error_code> errors = failures();
  errors.push_back(conn::Errc::eof);

  for (const auto& split : splits) {
    for (const error_code& ec : errors) {
      SCOPED_TRACE(split.name);
      const std::size_t operations = FailMatrix(ec, [&](FailCount& failing) {
        asio::io_context io;
        MemoryConn connection(io.get_executor());
        connection.SetFailCount(failing);
        for (auto& piece : pieces(stream, split.cuts)) connection.Send(std::move(piece));

        const auto got = RunBounded(io, readAll(connection));
        ASSERT_TRUE(got) << "the reader hung";
        if (!failing.Fired()) {
          // Past the last operation: the clean run reads both frames and the stream's end.
          EXPECT_EQ(*got, expectedReads(bodies, stream.size(), conn::Errc::eof));
          return;
        }
        EXPECT_EQ(*got, expectedReads(bodies, delivered(connection), ec));
      });
      EXPECT_GT(operations, split.cuts.size() + 1) << "fewer operations than pieces";
    }
  }
}

// Several writers share one framed connection whose writes go out in pieces; one write fails,
// and all after it (the connection is broken). Every writer must end, and only whole frames are
// out.
TEST(FrameFaults, AWriteFailureIsReportedAndReleasesTheConnection) {
  constexpr int kWriters = 3;
  constexpr int kFrames = 3;
  for (const error_code& ec : failures()) {
    const std::size_t operations = FailMatrix(ec, [&](FailCount& failing) {
      asio::io_context io;
      auto shared = std::make_shared<MemoryConn>(io.get_executor());
      MemoryConn& connection = *shared;
      connection.SetFailCount(failing);
      connection.SplitWrites(5);
      kelvo::msg::FramedConn framed(shared);

      std::vector<std::string> errors;
      auto writer = [&](int id) -> asio::awaitable<int> {
        for (int i = 0; i < kFrames; ++i) {
          const std::string frameBody = std::to_string(id) + ":" + std::to_string(i);
          if (auto error = co_await framed.WriteFrame(frameBody, "")) {
            errors.push_back(error->Message());
            co_return i;
          }
        }
        co_return kFrames;
      };
      auto all = [&]() -> asio::awaitable<int> {
        using namespace asio::experimental::awaitable_operators;
        const auto [a, b, c] = co_await (writer(0) && writer(1) && writer(2));
        co_return a + b + c;
      };
      const auto written = RunBounded(io, all());
      ASSERT_TRUE(written) << "a writer hung";
      for (const auto& error : errors) EXPECT_EQ(error, ec.message());

      // What went out reads back as whole frames, each writer's in its order, then the end.
      MemoryConn reader(io.get_executor());
      reader.Send(connection.Written());
      const auto frames = RunBounded(io, readAll(reader));
      ASSERT_TRUE(frames);
      ASSERT_EQ(frames->size(), static_cast<std::size_t>(*written) + 1);
      EXPECT_EQ(frames->back(), "error: EOF");
      std::vector<int> next(kWriters, 0);
      for (std::size_t i = 0; i + 1 < frames->size(); ++i) {
        const std::string& frame = (*frames)[i];
        ASSERT_TRUE(frame.starts_with("body: ")) << frame;
        const int id = std::stoi(frame.substr(6, 1));
        ASSERT_LT(id, kWriters);
        EXPECT_EQ(frame, "body: " + std::to_string(id) + ":" + std::to_string(next[id]++));
      }

      if (!failing.Fired()) {
        EXPECT_EQ(*written, kWriters * kFrames);
        EXPECT_TRUE(errors.empty());
        return;
      }
      EXPECT_EQ(*written, static_cast<int>(failing.Count()) - 1);
      // The failed write is reported, and so is every later one (all ended: none hung).
      EXPECT_FALSE(errors.empty());
    });
    EXPECT_EQ(operations, std::size_t{kWriters * kFrames});
  }
}

// A write that breaks off after some of the frame's bytes went out is a failure all the same.
TEST(FrameFaults, AWriteCutShortIsAnError) {
  const std::string frameBody = body(40, 'k');
  const std::size_t frameSize = kPrefixSize + frameBody.size();
  for (std::size_t after = 0; after <= frameSize; ++after) {
    SCOPED_TRACE("bytes taken: " + std::to_string(after));
    asio::io_context io;
    MemoryConn connection(io.get_executor());
    connection.FailWrites(asio::error::broken_pipe, after);
    const auto error = RunBounded(io, kelvo::msg::writeFrame(connection, frameBody, ""));
    ASSERT_TRUE(error) << "the writer hung";
    if (after < frameSize) {
      ASSERT_TRUE(*error);
      EXPECT_EQ((*error)->Message(), error_code(asio::error::broken_pipe).message());
    } else {
      EXPECT_FALSE(*error) << (*error)->Message();
    }
    EXPECT_EQ(connection.Written(), Frame(frameBody).substr(0, after));
  }
}

}  // namespace
