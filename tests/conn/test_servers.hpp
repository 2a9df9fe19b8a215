// Small servers the connection tests talk to.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tests/conn/loopback.hpp"
#include "tests/conn/test_certs.hpp"

namespace kelvo::conn::testing {

// Accepts one connection as a TLS server.
inline asio::awaitable<std::shared_ptr<LoggedConn>> AcceptTls(tcp::acceptor& acceptor) {
  auto conn = co_await AcceptConn(acceptor);
  conn->ServTls(ServerTls());
  co_return conn;
}

// Answers "ping" with "pong" over TLS.
inline asio::awaitable<void> PingPongServer(tcp::acceptor& acceptor) {
  auto conn = co_await AcceptTls(acceptor);
  if (co_await ReadExactly(*conn, 4) == "ping") co_await WriteAll(*conn, "pong");
  conn->Close();
}

inline asio::awaitable<std::string> PingPong(Conn& conn) {
  co_await WriteAll(conn, "ping");
  co_return co_await ReadExactly(conn, 4);
}

// Copies `from` to `to` until either ends.
inline asio::awaitable<void> Pipe(Conn& from, Conn& to) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const IoResult r = co_await from.Read(buffer);
    if (r.ec) co_return;
    const IoResult w = co_await to.Write(std::span(buffer).first(r.n));
    if (w.ec) co_return;
  }
}

// Sends back what it receives, over plain TCP, until the peer ends.
inline asio::awaitable<void> EchoServer(tcp::acceptor& acceptor) {
  auto conn = co_await AcceptConn(acceptor);
  co_await Pipe(*conn, *conn);
  conn->Close();
}

// Each end writes a stream of its own while it reads the other's: a connection that could not
// read and write at once would stall as soon as the socket buffers fill.
inline constexpr std::size_t kDuplexBytes = 8 << 20;

inline char PatternByte(std::size_t i, char seed) {
  return static_cast<char>((i * 131 + seed) % 251);
}

inline asio::awaitable<void> SendPattern(Conn& conn, char seed) {
  // Writes of ever-changing sizes, from one byte to 64 KiB.
  std::vector<char> chunk(64 << 10);
  for (std::size_t sent = 0, step = 1000; sent < kDuplexBytes;
       step = (step * 7919 + 13) % chunk.size() + 1) {
    const std::size_t n = std::min(step, kDuplexBytes - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = PatternByte(sent + i, seed);
    const IoResult r = co_await conn.Write(std::span(chunk).first(n));
    ThrowIf(r.ec);
    sent += n;
  }
}

// Returns the offset of the first wrong byte, or kDuplexBytes when all are right.
inline asio::awaitable<std::size_t> CheckPattern(Conn& conn, char seed) {
  std::vector<char> buffer(300);
  std::size_t received = 0;
  while (received < kDuplexBytes) {
    const IoResult r = co_await conn.Read(buffer);
    ThrowIf(r.ec);
    for (std::size_t i = 0; i < r.n; ++i) {
      if (buffer[i] != PatternByte(received + i, seed)) co_return received + i;
    }
    received += r.n;
  }
  co_return received;
}

// Sends kDuplexBytes while it checks as many from the peer; the bytes found right.
inline asio::awaitable<std::size_t> Duplex(Conn& conn, char outSeed, char in_seed) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (SendPattern(conn, outSeed) && CheckPattern(conn, in_seed));
}

}  // namespace kelvo::conn::testing
