// TLS over real sockets with certificates made in the test.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "conn/logged_conn.hpp"
#include "tests/conn/loopback.hpp"
#include "tests/conn/test_certs.hpp"
#include "tests/conn/test_servers.hpp"

namespace kelvo::conn::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

class TlsTest : public ConnTest {
 protected:
  // Declared before address_, which is computed from it: members are initialized in declaration
  // order, so swapping the two would read an acceptor that does not exist yet.
  tcp::acceptor acceptor_ = loop_.Listen();
  const std::string address_ = Loopback::AddressOf(acceptor_);
};

TEST_F(TlsTest, RoundTripChecksTheServerName) {
  // One name is an IP address and the other a DNS name; the server's certificate has to satisfy
  // the client's check for both.
  for (const char* name : {"127.0.0.1", "localhost"}) {
    auto server = loop_.Spawn(PingPongServer(acceptor_));
    auto client = [&]() -> asio::awaitable<std::string> {
      auto conn =
          co_await Dial(co_await asio::this_coro::executor, address_, "ctl", ClientTls(name));
      // A failed dial hands back its message as the answer, so the comparison with "pong" prints
      // the reason.
      if (!conn) co_return conn.error().Message();
      const std::string answer = co_await PingPong(**conn);
      (*conn)->Close();
      co_return answer;
    };
    EXPECT_EQ(loop_.Run(client()), "pong") << name;
    // Both rounds accept on the same acceptor, so this server must end before the next one starts.
    Loopback::Wait(server);
  }
}

// A client config with a session cache offers the session of its previous connection, and the
// server resumes it; without a cache every handshake runs in full.
TEST_F(TlsTest, ClientsWithASessionCacheResumeTheLatestSession) {
  for (const bool cached : {false, true}) {
    // One server config serves all three rounds. OpenSSL keeps its ticket keys in the context, so
    // a ticket from one round is of use in the next only if the context stays the same.
    const auto serverTls = ServerTls();
    auto clientConfig = std::make_shared<TlsConfig>(TlsConfig{ClientContext(), "127.0.0.1", nullptr});
    if (cached) {
      clientConfig->sessions = std::make_shared<TlsSessionCache>();
      // Attached before the first dial, to the very context the config dials with, so that round 0
      // can already leave a session for round 1.
      clientConfig->sessions->Attach(clientConfig->context->native_handle());
    }
    for (int round = 0; round < 3; ++round) {
      // The coroutine reaches its captures through this closure object, so the closure needs a
      // name and must outlive it; the wait at the end of the round ensures that.
      auto serve = [&]() -> asio::awaitable<void> {
        auto conn = co_await AcceptConn(acceptor_);
        conn->ServTls(serverTls);
        if (co_await ReadExactly(*conn, 4) == "ping") co_await WriteAll(*conn, "pong");
        conn->Close();
      };
      auto server = loop_.Spawn(serve());
      auto client = [&]() -> asio::awaitable<std::pair<std::string, bool>> {
        auto conn = co_await Dial(co_await asio::this_coro::executor, address_, "pxy", clientConfig);
        if (!conn) co_return std::pair{conn.error().Message(), false};
        const std::string answer = co_await PingPong(**conn);
        // The tickets come after the handshake: read on until the server has closed.
        std::array<char, 16> rest{};
        co_await (*conn)->Read(rest);
        (*conn)->Close();
        // The flag is asked for after Close, so the connection has to keep it past its closing.
        co_return std::pair{answer, (*conn)->SessionResumed()};
      };
      const auto [answer, resumed] = loop_.Run(client());
      EXPECT_EQ(answer, "pong");
      // Without a cache the rounds expect false, false, false; with one false, true, true, as
      // round 0 has no earlier session to offer.
      EXPECT_EQ(resumed, cached && round > 0) << (cached ? "with" : "without") << " a cache, round " << round;
      Loopback::Wait(server);
    }
  }
}

// The handshake waits for the first read or write, and its failure is the error of that one and
// of every later one.
TEST_F(TlsTest, WrongServerNameFailsOnFirstIo) {
  auto serve = [&]() -> asio::awaitable<IoResult> {
    auto conn = co_await AcceptTls(acceptor_);
    std::array<char, 16> buffer{};
    // This read drives the server's half of the handshake; the failure comes back as a result
    // instead of an exception, so the test can check it.
    co_return co_await conn->Read(buffer);
  };
  auto server = loop_.Spawn(serve());
  auto client = [&]() -> asio::awaitable<std::pair<IoResult, IoResult>> {
    auto conn = co_await Dial(co_await asio::this_coro::executor, address_, "ctl",
                              ClientTls("wrong.example"));
    // Dialing must succeed even with the wrong name, because no certificate has been seen yet.
    if (!conn) throw std::runtime_error("dial failed: " + conn.error().Message());
    const IoResult write = co_await (*conn)->Write("ping");
    std::array<char, 16> buffer{};
    const IoResult read = co_await (*conn)->Read(buffer);
    (*conn)->Close();
    co_return std::pair{write, read};
  };
  const auto [write, read] = loop_.Run(client());
  EXPECT_EQ(write.ec.message(), "tls: failed to verify certificate: hostname mismatch");
  EXPECT_EQ(read.ec, write.ec);
  EXPECT_TRUE(Loopback::Wait(server).ec) << "the server saw the handshake fail too";
}

TEST_F(TlsTest, PeerCloseIsEof) {
  auto serve = [&]() -> asio::awaitable<void> {
    auto conn = co_await AcceptTls(acceptor_);
    co_await WriteAll(*conn, "bye");
    conn->Close();
  };
  auto server = loop_.Spawn(serve());
  auto client = [&]() -> asio::awaitable<IoResult> {
    auto conn =
        co_await Dial(co_await asio::this_coro::executor, address_, "ctl", ClientTls("127.0.0.1"));
    if (!conn) throw std::runtime_error(conn.error().Message());
    EXPECT_EQ(co_await ReadExactly(**conn, 3), "bye");
    std::array<char, 16> buffer{};
    // The three bytes are already consumed, so this read can only meet the end of the stream,
    // which has to be the orderly eof.
    co_return co_await (*conn)->Read(buffer);
  };
  EXPECT_EQ(loop_.Run(client()).ec, Errc::eof);
  Loopback::Wait(server);
}

TEST_F(TlsTest, FullDuplexLargeTransferBothWays) {
  auto serve = [&]() -> asio::awaitable<std::size_t> {
    auto conn = co_await AcceptTls(acceptor_);
    // The two ends pass the same letters in opposite order, so each one checks the pattern that
    // the other sends.
    const std::size_t checked = co_await Duplex(*conn, 's', 'c');
    conn->Close();
    co_return checked;
  };
  auto server = loop_.Spawn(serve());
  auto client = [&]() -> asio::awaitable<std::size_t> {
    auto conn =
        co_await Dial(co_await asio::this_coro::executor, address_, "pxy", ClientTls("127.0.0.1"));
    if (!conn) throw std::runtime_error(conn.error().Message());
    const std::size_t checked = co_await Duplex(**conn, 'c', 's');
    (*conn)->Close();
    co_return checked;
  };
  EXPECT_EQ(loop_.Run(client()), kDuplexBytes);
  EXPECT_EQ(Loopback::Wait(server), kDuplexBytes);
}

// A stream that sends `preamble` in the same system call as the first bytes written through it,
// so that they arrive together.
class PreambleStream {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  // Only a reference to the socket is kept: the socket must outlive this stream.
  PreambleStream(tcp::socket& next, std::string preamble)
      : next_(next), preamble_(std::move(preamble)) {}

  executor_type get_executor() { return next_.get_executor(); }
  lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return next_.lowest_layer(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          // The buffer points into preamble_, so the string may not change until the write has
          // completed. On later writes it is empty and adds no bytes.
          std::vector<asio::const_buffer> parts{asio::buffer(preamble_)};
          parts.insert(parts.end(), asio::buffer_sequence_begin(data),
                       asio::buffer_sequence_end(data));
          const std::size_t size = asio::buffer_size(data);
          // The composed write finishes only when every part is out or an error occurs, so success
          // means the caller's bytes went out whole.
          asio::async_write(next_, parts,
                            [this, size, h = std::move(handler)](boost::system::error_code ec,
                                                                 std::size_t) mutable {
                              preamble_.clear();
                              // Only the caller's bytes are counted: with an 8-byte preamble and
                              // 200 bytes of data, 208 go out and 200 are reported. A larger count
                              // would exceed what the TLS layer handed over.
                              std::move(h)(ec, ec ? 0 : size);
                            });
        },
        token, buffers);
  }

 private:
  tcp::socket& next_;
  std::string preamble_;
};

// A TLS layer put over a connection starts with the bytes the connection had buffered: here a
// plain-text preamble and the peer's first TLS record arrive in one segment.
TEST_F(TlsTest, TlsStartsWithTheBytesAlreadyBuffered) {
  auto runPeer = [&]() -> asio::awaitable<std::string> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(acceptor_.local_endpoint(), asio::use_awaitable);
    auto ctx = ClientContext();
    asio::ssl::stream<PreambleStream> tls(PreambleStream(socket, "PREAMBLE"), *ctx);
    tls.set_verify_mode(asio::ssl::verify_peer);
    // The client speaks first in TLS, so the handshake's opening write is the one that carries the
    // preamble.
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    co_await asio::async_write(tls, asio::buffer(std::string_view("hello")), asio::use_awaitable);
    std::array<char, 5> answer{};
    co_await asio::async_read(tls, asio::buffer(answer), asio::use_awaitable);
    co_return std::string(answer.data(), answer.size());
  };
  auto peer = loop_.Spawn(runPeer());
  auto server = [&]() -> asio::awaitable<void> {
    auto conn = co_await AcceptConn(acceptor_);
    // Reads exactly the 8 preamble bytes; whatever arrived behind them stays in the connection's
    // buffer.
    EXPECT_EQ(co_await ReadExactly(*conn, 8), "PREAMBLE");
    EXPECT_GT(conn->Buffered(), 0u) << "the peer's first TLS bytes came with the preamble";
    // Must follow the preamble's read, or those plain bytes would be parsed as a TLS record.
    conn->ServTls(ServerTls());
    EXPECT_EQ(co_await ReadExactly(*conn, 5), "hello");
    co_await WriteAll(*conn, "world");
  };
  loop_.Run(server());
  EXPECT_EQ(Loopback::Wait(peer), "world");
}

}  // namespace
}  // namespace kelvo::conn::testing
