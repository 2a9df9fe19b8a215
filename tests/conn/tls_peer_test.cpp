// The TLS connection over real sockets against a peer that shapes its bytes on the wire.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <future>

#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "tests/conn/loopback.hpp"
#include "tests/conn/raw_tls_peer.hpp"
#include "tests/conn/test_certs.hpp"

namespace kelvo::conn::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

class TlsPeerTest : public ConnTest {
 protected:
  // Dials the peer as a TLS client and runs `body` on the connection; closes it after.
  template <class T>
  T WithClient(RawTlsPeer& peer, std::function<asio::awaitable<T>(LoggedConn&)> body) {
    auto run = [&]() -> asio::awaitable<T> {
      auto conn =
          co_await Dial(co_await asio::this_coro::executor, peer.Address(), "pxy", ClientTls("127.0.0.1"));
      if (!conn) throw std::runtime_error(conn.error().Message());
      T result = co_await body(**conn);
      (*conn)->Close();
      co_return result;
    };
    return loop_.Run(run());
  }
};

// Every byte of the handshake and of the records comes in a TCP segment of its own.
TEST_F(TlsPeerTest, RecordsInOneByteSegments) {
  const std::string data = Pattern(20000, 'p');
  RawTlsPeer peer([&](RawTlsPeer& p) {
    p.segment = 1;
    p.Handshake();
    p.Write(data);
    if (p.Read(5) != "thank") throw std::runtime_error("no thanks");
    p.Close();
  });
  const std::string got = WithClient<std::string>(peer, [&](LoggedConn& conn) -> asio::awaitable<std::string> {
    std::string received = co_await ReadExactly(conn, data.size());
    co_await WriteAll(conn, "thank");
    co_return received;
  });
  EXPECT_TRUE(got == data);
  EXPECT_EQ(peer.Join(), "");
}

// The peer asks for a KeyUpdate while the client's write waits for room (the peer does not read
// yet): the client's read answers it behind the record its write left half sent, and both
// streams arrive whole.
//
// The peer reads nothing before the client has read the request. Otherwise a client slower than
// its peer (under an emulator) finds room at every step, its write runs to the end without ever
// giving the read a turn, and nothing is left to carry the answer.
TEST_F(TlsPeerTest, KeyUpdateFromThePeerWhileAWriteWaits) {
  const std::string up = Pattern(8 << 20, 'u');
  const std::string down = Pattern(1000, 'd');
  std::promise<void> requestRead;
  RawTlsPeer peer([&, requestReadFuture = requestRead.get_future().share()](RawTlsPeer& p) {
    p.Handshake();
    std::this_thread::sleep_for(100ms);  // the client's write fills the socket meanwhile
    p.RequestKeyUpdate();
    p.Write(down);
    if (requestReadFuture.wait_for(60s) != std::future_status::ready)
      throw std::runtime_error("the client never read past the request");
    if (p.Read(up.size()) != up) throw std::runtime_error("the client's bytes differ");
    p.Write("done");
    p.Read(1);  // until the client has gone
  });
  const std::string got = WithClient<std::string>(peer, [&](LoggedConn& conn) -> asio::awaitable<std::string> {
    auto read = [&]() -> asio::awaitable<std::string> {
      std::string s = co_await ReadExactly(conn, down.size());
      requestRead.set_value();
      s += co_await ReadExactly(conn, 4);
      co_return s;
    };
    co_return co_await (read() && WriteAll(conn, up));
  });
  EXPECT_EQ(got, down + "done");
  EXPECT_EQ(peer.Join(), "");
  EXPECT_GE(peer.keyUpdatesReceived, 1) << "the client never updated its keys";
}

// The peer's stream ends after a whole record (the end of the stream) or inside one (bytes are
// lost): the reader learns which, the writer may go on.
TEST_F(TlsPeerTest, StreamEndingInsideARecordIsUnexpectedEof) {
  const struct {
    std::size_t cut;
    Errc error;
  } cases[] = {{0, Errc::eof}, {1, Errc::unexpected_eof}, {10, Errc::unexpected_eof}};
  for (const auto& c : cases) {
    RawTlsPeer peer([&](RawTlsPeer& p) {
      p.Handshake();
      p.Write("first");
      p.WriteCut("second", c.cut);
      p.Close();
    });
    const auto [received, ec] = WithClient<std::pair<std::string, boost::system::error_code>>(
        peer, [&](LoggedConn& conn) -> asio::awaitable<std::pair<std::string, boost::system::error_code>> {
          std::string all;
          std::array<char, 64> buffer{};
          for (;;) {
            const IoResult r = co_await conn.Read(buffer);
            if (r.ec) co_return std::pair{all, r.ec};
            all.append(buffer.data(), r.n);
          }
        });
    EXPECT_EQ(received, c.cut == 0 ? "firstsecond" : "first") << "cut " << c.cut;
    EXPECT_EQ(ec, c.error) << "cut " << c.cut << ": " << ec.message();
    EXPECT_EQ(peer.Join(), "");
  }
}

// A peer that never answers the greeting: the deadline set before the first write ends the
// handshake.
TEST_F(TlsPeerTest, HandshakeEndsAtTheDeadline) {
  RawTlsPeer peer([](RawTlsPeer& p) { p.WaitForEnd(); });
  const IoResult r = WithClient<IoResult>(peer, [](LoggedConn& conn) -> asio::awaitable<IoResult> {
    conn.SetDeadline(Clock::now() + 50ms);
    const IoResult write = co_await conn.Write("hello");
    std::array<char, 8> buffer{};
    const IoResult read = co_await conn.Read(buffer);
    EXPECT_EQ(read.ec, Errc::timeout) << "the handshake's failure stays";
    co_return write;
  });
  EXPECT_EQ(r.ec, Errc::timeout) << r.ec.message();
  EXPECT_EQ(peer.Join(), "");
}

}  // namespace
}  // namespace kelvo::conn::testing
