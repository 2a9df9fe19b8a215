// Small servers the connection tests talk to.
#pragma once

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

}  // namespace kelvo::conn::testing
