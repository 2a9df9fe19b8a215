// The model's control loop on in-memory connections: what the views see of a session, how each
// failure of it (the dial, the Auth with its TLS handshake, any read or write after) ends only
// that session and leads to the usual reconnect, and how the server's answers to the Auth steer
// the loop.
#include "client/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "conn/errors.hpp"
#include "msg/pack.hpp"
#include "tests/support/bounded_run.hpp"
#include "tests/support/fail_matrix.hpp"
#include "tests/support/memory_conn.hpp"

namespace kelvo::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::testing::FailCount;
using kelvo::testing::FailMatrix;
using kelvo::testing::MemoryConn;
using kelvo::testing::RunBounded;

// What the views see at one update.
struct Seen {
  mvc::ConnStatus status;
  std::vector<std::string> tunnels;  // public URLs
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::string describe(const std::vector<Seen>& seen) {
  std::string text;
  for (const auto& s : seen) {
    text += "(" + std::to_string(static_cast<int>(s.status));
    for (const auto& url : s.tunnels) text += " " + url;
    text += ") ";
  }
  return text;
}

// Runs the model's tasks on the test's io_context and keeps what each update shows.
class LoopController final : public mvc::Controller {
 public:
  explicit LoopController(asio::io_context& io) : io_(io) {}

  std::string GetWebInspectAddr() const override { return "disabled"; }
  void Go(mvc::Task task) override { Go(std::move(task), io_.get_executor()); }
  void Go(mvc::Task task, const asio::any_io_executor& executor) override {
    asio::co_spawn(
        executor, [task = std::move(task)]() -> asio::awaitable<void> { co_await task(); },
        [this](const std::exception_ptr& failure) {
          if (failure) ++failures;
        });
  }
  asio::awaitable<void> PlayRequest(mvc::Tunnel, std::string, std::string) override {
    co_return;
  }
  asio::awaitable<void> Shutdown(std::string message) override {
    quits.push_back(std::move(message));
    co_return;
  }
  asio::awaitable<mvc::StatePtr> State() override { co_return nullptr; }
  asio::awaitable<void> Update(mvc::StatePtr state) override {
    Seen s{state->GetConnStatus(), {}};
    for (const auto& tunnel : state->GetTunnels()) s.tunnels.push_back(tunnel.PublicUrl);
    seen.push_back(std::move(s));
    co_return;
  }
  std::shared_ptr<mvc::StateBroadcast> Updates() const override { return nullptr; }
  // The capture's broadcast (the model's first strand) lives on a context nobody runs, which
  // keeps it from holding the test's; the later ones (the proxy tasks') run on the test's.
  asio::any_io_executor NewStrand() override {
    return strands_++ == 0 ? idle_.get_executor() : io_.get_executor();
  }

  std::vector<Seen> seen;
  std::vector<std::string> quits;
  int failures = 0;

 private:
  asio::io_context& io_;
  asio::io_context idle_;
  int strands_ = 0;
};

// Hands the control sessions their scripted connections in turn; proxy connections fail to
// dial. Once the script is used up it stops the model, so its loop ends.
class ScriptedDialer final : public ServerDialer {
 public:
  asio::awaitable<std::pair<conn::ConnPtr, util::MaybeError>> Dial(const char* type) override {
    using Result = std::pair<conn::ConnPtr, util::MaybeError>;
    dialled.emplace_back(type);
    if (dialled.back() != "ctl")
      co_return Result{nullptr, util::Error("no proxy connections here")};
    if (firstDial == nullptr) ++ctlDials;
    if (firstDial != nullptr && ++ctlDials == 1) {
      if (const auto ec = firstDial->Next()) {
        sessions.pop_front();  // the connection this dial would have made
        co_return Result{nullptr, util::Error(ec.message())};
      }
    }
    if (sessions.empty()) {
      co_await model->Shutdown();
      co_return Result{nullptr, util::Error("the script is over")};
    }
    auto next = sessions.front();
    sessions.pop_front();
    co_return Result{next, std::nullopt};
  }
  void NewSession() override { ++newSessions; }

  std::deque<std::shared_ptr<MemoryConn>> sessions;
  FailCount* firstDial = nullptr;  // the first control dial counts as an operation on it
  ClientModel* model = nullptr;
  std::vector<std::string> dialled;
  int ctlDials = 0;
  int newSessions = 0;
};

std::string frame(const std::string& body) {
  std::string framed(8, '\0');
  auto length = static_cast<std::uint64_t>(body.size());
  for (auto& byte : framed) {
    byte = static_cast<char>(length & 0xff);
    length >>= 8;
  }
  return framed + body;
}

template <class R>
void send(MemoryConn& connection, const R& record) {
  connection.Send(frame(msg::Pack(record)));
}

msg::AuthResp authResp(std::string clientId, std::string error = "") {
  msg::AuthResp resp;
  resp.MmVersion = "2.1";
  resp.ClientId = std::move(clientId);
  resp.Error = std::move(error);
  return resp;
}

msg::NewTunnel newTunnel(std::string url, std::string protocol, std::string error = "") {
  msg::NewTunnel tunnel;
  tunnel.Url = std::move(url);
  tunnel.Protocol = std::move(protocol);
  tunnel.LocalAddr = "127.0.0.1:8080";
  tunnel.Error = std::move(error);
  return tunnel;
}

// The messages the client wrote on a connection.
std::vector<msg::Message> written(const MemoryConn& connection) {
  std::vector<msg::Message> messages;
  const std::string& bytes = connection.Written();
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += 8;
    auto message = msg::Unpack(bytes.substr(at, length));
    if (message) messages.push_back(*message);
    at += length;
  }
  return messages;
}

std::string authClientId(const MemoryConn& connection) {
  const auto messages = written(connection);
  if (messages.empty()) return "<no Auth>";
  const auto* auth = std::get_if<msg::Auth>(&messages.front());
  return auth == nullptr ? "<not an Auth>" : auth->ClientId;
}

// One model on one io_context, with short waits.
struct Harness {
  Harness() {
    Configuration config;
    config.ServerAddr = "tunnel.example:4443";
    config.AuthToken = "token";
    ModelSeams seams;
    seams.dialer = dialer;
    seams.timing.firstReconnectWait = 1ms;
    seams.timing.longestReconnectWait = 4ms;
    // Pings only after a session's script is read: each heartbeat then ends at its first ping,
    // on the connection its session closed.
    seams.timing.heartbeat = {.pingInterval = 50ms, .checkPeriod = 5ms, .maxPongLatency = 25ms};
    model = newClientModel(config, controller, io.get_executor(), seams);
    dialer->model = model.get();
  }

  std::shared_ptr<MemoryConn> addSession() {
    auto connection = std::make_shared<MemoryConn>(io.get_executor());
    dialer->sessions.push_back(connection);
    return connection;
  }

  // Runs the model's loop until it ended and every task it started is done.
  bool run() {
    auto loop = [this]() -> asio::awaitable<bool> {
      co_await model->Run();
      co_return true;
    };
    return RunBounded(io, loop()).has_value();
  }

  asio::io_context io;
  LoopController controller{io};
  std::shared_ptr<ScriptedDialer> dialer = std::make_shared<ScriptedDialer>();
  std::shared_ptr<ClientModel> model;
};

using mvc::ConnStatus;
constexpr auto kConnecting = ConnStatus::StatusConnecting;
constexpr auto kReconnecting = ConnStatus::StatusReconnecting;
constexpr auto kOnline = ConnStatus::StatusOnline;

// A first session with one of each thing the server sends, and a second one that comes back.
// Under the matrix, each operation of the first one (its dial included) fails in turn: the views
// must have seen a beginning of the whole first session, then the reconnect, then the second.
TEST(ModelControlTest, EveryFailureOfASessionEndsOnlyItAndReconnects) {
  const std::vector<Seen> wholeFirst = {
      {kConnecting, {}},                                     // authenticated
      {kOnline, {"http://a.example"}},                       // the HTTP tunnel
      {kOnline, {"http://a.example", "udp://a.example:9"}},  // the UDP one, registered
  };
  const std::vector<Seen> second = {
      {kReconnecting, {}},               // authenticated
      {kOnline, {"tcp://a.example:7"}},  // its tunnel
      {kReconnecting, {}},               // it ended: the tunnels are gone at once
      {kReconnecting, {}},               // the wait before the third dial is over
  };

  // A peer that breaks the connection, and one that stops answering (a deadline passed).
  for (const boost::system::error_code ec :
       {make_error_code(asio::error::connection_reset), make_error_code(conn::Errc::timeout)}) {
    const std::size_t operations = FailMatrix(ec, [&](FailCount& failing) {
      Harness h;
      h.dialer->firstDial = &failing;
      auto first = h.addSession();
      first->SetFailCount(failing);
      send(*first, authResp("c1"));
      send(*first, newTunnel("http://a.example", "http"));
      send(*first, newTunnel("udp://a.example:9", "udp"));
      msg::ReqProxy reqProxy;
      send(*first, reqProxy);
      msg::Pong pong;
      send(*first, pong);
      send(*first, newTunnel("http://a.example", "http", "taken"));  // changes nothing
      auto again = h.addSession();
      send(*again, authResp("c2"));
      send(*again, newTunnel("tcp://a.example:7", "tcp"));

      ASSERT_TRUE(h.run()) << "hung";
      EXPECT_EQ(h.controller.failures, 0);
      EXPECT_TRUE(h.controller.quits.empty());
      EXPECT_EQ(h.dialer->ctlDials, 3);
      EXPECT_EQ(h.dialer->newSessions, 3);
      // Closed when it ended, unless its dial failed.
      EXPECT_EQ(first->Closed(), !first->Writes().empty());

      // Split what the views saw: the first session's part, the reconnect, the second session.
      const auto& seen = h.controller.seen;
      const std::string trace = describe(seen);
      ASSERT_GE(seen.size(), second.size() + 1) << trace;
      const std::vector<Seen> tail(seen.end() - static_cast<std::ptrdiff_t>(second.size()),
                                   seen.end());
      EXPECT_EQ(tail, second) << trace;
      std::vector<Seen> head(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(second.size()));
      // After the first session: once more right away if it had been online, and after the wait.
      ASSERT_FALSE(head.empty()) << trace;
      EXPECT_EQ(head.back(), (Seen{kReconnecting, {}})) << trace;
      head.pop_back();
      const bool wasOnline = !head.empty() && head.back() == Seen{kReconnecting, {}};
      if (wasOnline) head.pop_back();
      ASSERT_LE(head.size(), wholeFirst.size()) << trace;
      EXPECT_TRUE(std::equal(head.begin(), head.end(), wholeFirst.begin())) << trace;
      EXPECT_EQ(wasOnline, head.size() >= 2) << trace;

      // The UDP tunnel is shown only once its registration went out.
      const auto sent = written(*first);
      const bool registered = std::ranges::any_of(sent, [](const msg::Message& m) {
        return std::holds_alternative<msg::TunnelAlready>(m);
      });
      EXPECT_EQ(head.size() == wholeFirst.size(), registered) << trace;

      // The second Auth carries the identifier the first session was given, if it got that far.
      EXPECT_EQ(authClientId(*again), head.empty() ? "" : "c1") << trace;
      // The ReqProxy came after both tunnels; its proxy connection's failed dial ended only it.
      const bool proxyDialled = std::ranges::count(h.dialer->dialled, "pxy") == 1;
      if (proxyDialled) {
        EXPECT_EQ(head, wholeFirst) << trace;
      }
      if (!failing.Fired()) {
        EXPECT_EQ(head, wholeFirst) << trace;
        EXPECT_TRUE(proxyDialled);
      }
    });
    // The dial, the Auth, its answer, the messages after and the UDP tunnel's registration.
    EXPECT_GE(operations, 9u);
  }
}

// How the server's answer to the Auth, or its silence, ends a session.
struct AuthCase {
  const char* name;
  msg::AuthResp answer;
  bool stayOpen;  // the server sends nothing after the answer and keeps the connection open
  std::size_t ctlDials;
  std::vector<std::string> quits;
  std::vector<Seen> seen;  // what the views saw
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class ModelAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(ModelAuthTest, AnswerSteersTheLoop) {
  const AuthCase& c = GetParam();
  Harness h;
  auto first = h.addSession();
  send(*first, c.answer);
  if (c.stayOpen) first->StayOpen();

  ASSERT_TRUE(h.run()) << "hung";
  EXPECT_EQ(h.dialer->ctlDials, static_cast<int>(c.ctlDials));
  EXPECT_EQ(h.controller.seen, c.seen) << describe(h.controller.seen);
  EXPECT_EQ(h.controller.quits, c.quits);
  EXPECT_TRUE(first->Closed());
  EXPECT_EQ(h.controller.failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ModelAuthTest,
    ::testing::Values(
        // The server's own trouble: reconnect (the script then ends with the second dial).
        AuthCase{"ServerErrorReconnects",
                 authResp("", "Server Error"),
                 false,
                 2,
                 {},
                 {{kReconnecting, {}}}},
        // A refusal ends the client: no further dial would send the tokens again.
        AuthCase{
            "RefusalShutsDown", authResp("", "Bad token "), false, 1, {"失败: Bad token "}, {}},
        // Accepted, then the server goes quiet and stops answering pings: the heartbeat closes
        // the connection and the loop reconnects.
        AuthCase{"SilentServerIsDroppedByTheHeartbeat",
                 authResp("c1"),
                 true,
                 2,
                 {},
                 {{kConnecting, {}}, {kReconnecting, {}}}}),
    [](const ::testing::TestParamInfo<AuthCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kelvo::client
