// How a TLS connection ends, as a real peer sees it: Python's ssl module on the server side,
// which tells a closing alert ("closed") from a stream cut without one ("unexpected eof").
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "tests/conn/loopback.hpp"
#include "tests/conn/test_certs.hpp"

namespace kelvo::conn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Accepts one connection, greets it, optionally reads nothing for a while (a peer that has
// stopped reading), then reads to the end and says how the stream ended and after how many bytes.
constexpr const char* kPeer = R"(
import socket, ssl, sys, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
# Python's default takes a cut stream for a closed one.
ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
stall = float(sys.argv[3])
with socket.create_server(("127.0.0.1", 0)) as listener:
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(30)
    raw, _ = listener.accept()
    raw.settimeout(30)
    with ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False) as conn:
        time.sleep(stall)
        n = 0
        try:
            while chunk := conn.recv(65536):
                n += len(chunk)
            print("closed", n)
        except ssl.SSLError as e:
            print("unexpected eof" if "EOF" in str(e).upper() else "error", n, e.reason)
        except OSError as e:
            print("error", n, type(e).__name__)
)";

struct ClosePipe {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};

class PythonTlsPeer {
 public:
  explicit PythonTlsPeer(double stallSeconds) {
    std::string pattern = (fs::temp_directory_path() / "kelvo-tls-close-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir_ = pattern;
    std::ofstream(dir_ / "peer.py") << kPeer;
    std::ofstream(dir_ / "server.crt") << Pki().serverCert;
    std::ofstream(dir_ / "server.key") << Pki().serverKey;
    const std::string command = "timeout 60 /usr/bin/python3 " + (dir_ / "peer.py").string() +
                                " " + (dir_ / "server.crt").string() + " " +
                                (dir_ / "server.key").string() + " " +
                                std::to_string(stallSeconds) + " 2>&1";
    pipe_.reset(::popen(command.c_str(), "r"));
    if (!pipe_) throw std::runtime_error("cannot start python3");
    port_ = line();
    if (port_.empty() || port_.find_first_not_of("0123456789") != std::string::npos) {
      const std::string said = port_ + rest();
      throw std::runtime_error("the peer did not start: " + said);
    }
  }
  ~PythonTlsPeer() {
    pipe_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  PythonTlsPeer(const PythonTlsPeer&) = delete;
  PythonTlsPeer& operator=(const PythonTlsPeer&) = delete;

  std::string Address() const { return "127.0.0.1:" + port_; }
  // What the peer said about the end of the stream, once it has seen it.
  std::string Verdict() {
    std::string first = line();
    return first + rest();
  }

 private:
  std::string line() {
    char text[512];
    if (std::fgets(text, sizeof text, pipe_.get()) == nullptr) return "";
    std::string s = text;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string rest() {
    std::string out;
    for (std::string next = line(); !next.empty(); next = line()) out += "\n" + next;
    return out;
  }

  fs::path dir_;
  std::unique_ptr<FILE, ClosePipe> pipe_;
  std::string port_;
};

class TlsCloseTest : public ConnTest {};

// The closing alert goes out before the socket closes, whether the connection wrote last or a
// read was still waiting for the peer.
TEST_F(TlsCloseTest, ThePeerSeesTheClosingAlert) {
  struct Case {
    const char* name;
    bool readPending;  // a Read waits for the peer when Close comes
  };
  for (const Case& c : {Case{"after a write", false}, Case{"while a read waits", true}}) {
    SCOPED_TRACE(c.name);
    PythonTlsPeer peer(0);
    auto run = [&]() -> asio::awaitable<IoResult> {
      auto conn = co_await Dial(co_await asio::this_coro::executor, peer.Address(), "pxy",
                                ClientTls("127.0.0.1"));
      if (!conn) throw std::runtime_error(conn.error().Message());
      co_await WriteAll(**conn, "hello");
      if (!c.readPending) {
        (*conn)->Close();
        co_return IoResult{};
      }
      auto close = [&]() -> asio::awaitable<IoResult> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        (*conn)->Close();
        co_return IoResult{};
      };
      std::array<char, 16> buffer{};
      auto both = co_await ((*conn)->Read(buffer) && close());
      co_return std::get<0>(both);
    };
    const IoResult read = loop_.Run(run());
    if (c.readPending) {
      EXPECT_EQ(read.ec, Errc::closed);
    }
    EXPECT_EQ(peer.Verdict(), "closed 5");
  }
}

// A peer that has stopped reading never holds up a close: the write that waits for room ends at
// once with the connection, and what could not be sent is given up.
TEST_F(TlsCloseTest, CloseDoesNotWaitForAPeerThatStoppedReading) {
  PythonTlsPeer peer(3);
  auto run = [&]() -> asio::awaitable<std::pair<IoResult, std::chrono::steady_clock::duration>> {
    auto conn = co_await Dial(co_await asio::this_coro::executor, peer.Address(), "pxy",
                              ClientTls("127.0.0.1"));
    if (!conn) throw std::runtime_error(conn.error().Message());
    const std::string big(32 << 20, 'x');
    std::chrono::steady_clock::time_point closedAt;
    auto close = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      co_await timer.async_wait(asio::use_awaitable);
      closedAt = std::chrono::steady_clock::now();
      (*conn)->Close();
    };
    const IoResult written = co_await ((*conn)->Write(big) && close());
    co_return std::pair{written, std::chrono::steady_clock::now() - closedAt};
  };
  const auto [write, afterClose] = loop_.Run(run());
  EXPECT_EQ(write.ec, Errc::closed);
  EXPECT_LT(afterClose, 1s) << "the close waited for the peer";
  EXPECT_NE(peer.Verdict().find(" "), std::string::npos);  // the peer saw the stream end somehow
}

}  // namespace
}  // namespace kelvo::conn::testing
