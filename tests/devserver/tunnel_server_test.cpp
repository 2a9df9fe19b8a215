// The tunnel server over real sockets on 127.0.0.1, driven by a small client made of the
// connection and message layers: control and proxy connections, the public TCP, HTTP(S) and UDP
// sides, and the faults.
#include "devserver/tunnel_server.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "conn/logged_conn.hpp"
#include "devserver/context_pool.hpp"
#include "devserver/http_head.hpp"
#include "kelvo/build_settings.hpp"
#include "msg/conn.hpp"
#include "msg/udp.hpp"
#include "util/json_reader.hpp"
#include "util/no_throw.hpp"

namespace kelvo::devserver {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// Alpha is known by its authtoken and beta by its clienttoken, so the tests log in through both
// fields of Auth.
constexpr std::string_view kAlphaToken = "alpha-token";
constexpr std::string_view kBetaToken = "beta-token";

std::string caFile(std::string_view name) {
  return std::string(settings::kLocalCaDir) + "/" + std::string(name);
}

// The empty name is the difference from clientTls(), which passes the address it expects to reach.
// The config holds the context through a shared pointer, so the context lives as long as any
// connection that keeps the config.
std::shared_ptr<const conn::TlsConfig> serverTls() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain_file(caFile("server-chain.crt"));
  context->use_private_key_file(caFile("server.key"), ssl::context::pem);
  return std::make_shared<const conn::TlsConfig>(conn::TlsConfig{context, "", nullptr});
}

std::shared_ptr<const conn::TlsConfig> clientTls() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->load_verify_file(caFile("root.crt"));
  return std::make_shared<const conn::TlsConfig>(conn::TlsConfig{context, "127.0.0.1", nullptr});
}

// The fourth member is 0 for each tunnel built here. PublicUrlsFollowTheBoundPorts checks that the
// tcp, udp and tls tunnels still end up with a real port in their URL.
TunnelSpec tunnel(std::string name, std::string protocol, std::string subdomain,
                  std::string local) {
  return TunnelSpec{std::move(name), std::move(protocol), std::move(subdomain), 0,
                    std::move(local)};
}

// Two accounts, so that routing has to choose between clients.
Config testConfig() {
  Config config;
  // Port 0 lets the system pick a free port for each listener, so nothing here clashes with a port
  // in use. The tests read the real addresses back from the server after Start().
  for (auto* listen : {&config.tunnelListen, &config.httpListen, &config.httpsListen}) {
    *listen = "127.0.0.1:0";
  }
  // Several expectations are worked out from this value, and some are written for exactly 2: the
  // idleLeft of 1 in TurnedAwayProxyConnectionsAreAskedForAgainOnceWelcome is this pool less the
  // one connection taken.
  config.proxyPool = 2;
  Account alpha;
  alpha.authtoken = kAlphaToken;
  // Order and number both matter: announcements are compared with this list position by position,
  // and the tests that read five announcements, or six with the unknown protocol, count these
  // entries. Adding a tunnel means changing those numbers too.
  alpha.tunnels = {tunnel("web", "http", "one", "127.0.0.1:18080"),
                   tunnel("site", "https", "secure", "127.0.0.1:18443"),
                   tunnel("echo", "tcp", "", "127.0.0.1:19000"),
                   tunnel("dns", "udp", "", "127.0.0.1:15353"),
                   tunnel("sec", "tls", "", "127.0.0.1:19443")};
  Account beta;
  beta.clienttoken = kBetaToken;
  beta.tunnels = {tunnel("other", "http", "two", "127.0.0.1:28080")};
  config.accounts = {alpha, beta};
  return config;
}

msg::Auth authWith(std::string_view authtoken, std::string_view clienttoken = "",
                   std::string_view clientId = "") {
  // The authtoken fills both User and AuthToken. With an empty clientId the server has to make up
  // an id, while a given one is expected back unchanged.
  msg::Auth auth;
  auth.Version = "4";
  auth.MmVersion = "2.3";
  auth.User = authtoken;
  auth.OS = "linux";
  auth.Arch = "amd64";
  auth.ClientId = clientId;
  auth.AuthToken = authtoken;
  auth.ClientToken = clienttoken;
  return auth;
}

// Bytes that differ from position to position, so a lost or moved chunk shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& byte : out) {
    // Unsigned arithmetic wraps at 2^32, which is the modulus wanted here. The byte comes from the
    // top of the seed because the low bits of such a generator repeat quickly: the lowest eight
    // have a period of at most 256. With seed 1 the first step gives 1015568748, whose top byte is
    // 60.
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<char>(seed >> 24);
  }
  return out;
}

// "port" of "host:port".
std::string portOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// Turns an error value into an exception, so a failing step ends its coroutine at once. The
// exception then travels through the future in RunOn() to the test's own thread, where it fails
// the test.
void check(const util::MaybeError& error) {
  if (error) throw std::runtime_error(error->Message());
}

// ---- the test client --------------------------------------------------------------------------

asio::awaitable<std::shared_ptr<conn::LoggedConn>> dial(
    const std::string& address, std::shared_ptr<const conn::TlsConfig> tls = nullptr) {
  // The connection is made on the executor of the calling coroutine, which is why a later step
  // that uses it must run on the same strand. Without tls the call serves the plain public sides,
  // the echo port and HTTP.
  auto dialed = co_await conn::Dial(co_await asio::this_coro::executor, address, "tst", tls);
  if (!dialed) throw std::runtime_error(dialed.error().Message());
  co_return *dialed;
}

// The record is taken by value, so the coroutine frame holds it until the write is done. The
// connection is only referred to and must outlive the call.
template <msg::Record R>
asio::awaitable<void> send(conn::Conn& conn, R record) {
  check(co_await msg::WriteMsg(conn, record));
}

// Any reading error is thrown here, the end of the stream included. Tests that expect the
// connection to end use typesToEnd() instead.
asio::awaitable<msg::Message> next(conn::Conn& conn) {
  auto message = co_await msg::ReadMsg(conn);
  if (!message) throw std::runtime_error("reading a message: " + message.error().Message());
  co_return *message;
}

// The next message of type R, passing over ReqProxy.
template <msg::Record R>
asio::awaitable<R> expect(conn::Conn& conn) {
  for (;;) {
    msg::Message message = co_await next(conn);
    // ReqProxy may come between the messages a test waits for, so it is dropped here and is lost
    // to a later count. Anything else out of turn throws: waiting for Pong while a NewTunnel is
    // still unread fails, so announcements have to be read first.
    if (auto* record = std::get_if<R>(&message)) co_return *record;
    if (!std::holds_alternative<msg::ReqProxy>(message)) {
      throw std::runtime_error("expected " + std::string(R::kName) + ", got " +
                               std::string(msg::TypeName(message)));
    }
  }
}

// The data is copied into the coroutine frame, so a caller may pass a literal or a temporary even
// when this runs alongside other operations.
asio::awaitable<void> writeAll(conn::Conn& conn, std::string data) {
  const conn::IoResult put = co_await conn.Write(data);
  if (put.ec) throw boost::system::system_error(put.ec);
}

asio::awaitable<std::string> readExactly(conn::Conn& conn, std::size_t n) {
  std::string out;
  std::vector<char> buffer(64 * 1024);
  while (out.size() < n) {
    // Asking for no more than what is missing leaves later bytes in the connection for the next
    // read. A mebibyte thus takes at least 16 reads of 64 KiB, while the last one may be short.
    // With n of 0 nothing is read at all.
    const std::size_t want = std::min(buffer.size(), n - out.size());
    const conn::IoResult got = co_await conn.Read(std::span(buffer).first(want));
    if (got.ec) throw boost::system::system_error(got.ec);
    out.append(buffer.data(), got.n);
  }
  co_return out;
}

// Everything up to the end of the stream; any other error is thrown.
asio::awaitable<std::string> readToEnd(conn::Conn& conn) {
  std::string out;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    const conn::IoResult got = co_await conn.Read(buffer);
    // The bytes are kept before the error is looked at, since a read may report data and the end
    // of the stream together.
    out.append(buffer.data(), got.n);
    if (got.ec == conn::Errc::eof) co_return out;
    if (got.ec) throw boost::system::system_error(got.ec);
  }
}

// The messages up to the end of the connection (the last one is the reading error's text).
asio::awaitable<std::vector<std::string>> typesToEnd(conn::Conn& conn) {
  // The result has at least one entry, because the error text is added before returning. A lone
  // "EOF" therefore means that the connection ended without a single message.
  std::vector<std::string> types;
  for (;;) {
    auto message = co_await msg::ReadMsg(conn);
    if (!message) {
      types.push_back(message.error().Message());
      co_return types;
    }
    types.emplace_back(msg::TypeName(*message));
  }
}

// What a logged-in test client needs later: the control connection, and the answer whose ClientId
// its proxy connections must name in RegProxy.
struct Session {
  std::shared_ptr<conn::LoggedConn> control;
  msg::AuthResp answer;
};

// Both arguments are taken by value, so the frame owns them across every suspension, and dial()
// can refer to the address without a copy of its own.
asio::awaitable<Session> login(std::string address, msg::Auth auth) {
  Session session;
  session.control = co_await dial(address, clientTls());
  co_await send(*session.control, auth);
  // Only a failure to read the answer throws. A refusal arrives as a normal AuthResp with Error
  // set, and the caller has to look at it.
  check(co_await msg::ReadMsgInto(*session.control, session.answer));
  co_return session;
}

// The caller must know how many announcements to expect. If n is too large, this waits for a
// message that does not come, until the time limit in RunOn(); if it is too small, the rest stay
// unread and make a later expect() throw.
asio::awaitable<std::vector<msg::NewTunnel>> newTunnels(conn::Conn& control, std::size_t n) {
  std::vector<msg::NewTunnel> tunnels;
  while (tunnels.size() < n) tunnels.push_back(co_await expect<msg::NewTunnel>(control));
  co_return tunnels;
}

asio::awaitable<std::shared_ptr<conn::LoggedConn>> openProxy(std::string address,
                                                             std::string clientId) {
  auto proxy = co_await dial(address, clientTls());
  msg::RegProxy reg;
  reg.ClientId = clientId;
  // Returns once RegProxy is written, with no answer to wait for, so the server may not have
  // registered the connection yet. Tests that depend on it being idle poll IdleProxies() first,
  // and a refusal shows only as the end of the connection.
  co_await send(*proxy, reg);
  co_return proxy;
}

// Up to the next ReqProxy, passing over the announcements.
asio::awaitable<void> nextRequest(conn::Conn& control) {
  // Announcements are skipped, so this can be called straight after login(). A Pong throws, so no
  // Ping may be left unanswered.
  for (;;) {
    const msg::Message message = co_await next(control);
    if (std::holds_alternative<msg::ReqProxy>(message)) co_return;
    if (!std::holds_alternative<msg::NewTunnel>(message)) {
      throw std::runtime_error("expected ReqProxy, got " + std::string(msg::TypeName(message)));
    }
  }
}

// Pings, and counts the ReqProxy that come before the Pong.
asio::awaitable<int> requestsBeforePong(conn::Conn& control) {
  // The Pong serves as a fence: messages arrive in the order they were sent, so each request sent
  // ahead of it is counted and the wait has a definite end. Requests that an earlier step has
  // already read are not part of the count.
  co_await send(control, msg::Ping());
  int requests = 0;
  for (;;) {
    const msg::Message message = co_await next(control);
    if (std::holds_alternative<msg::Pong>(message)) co_return requests;
    // Anything that is neither Pong nor ReqProxy, such as an unread NewTunnel, is passed over
    // without counting.
    requests += std::holds_alternative<msg::ReqProxy>(message) ? 1 : 0;
  }
}

// Takes exactly one message off the proxy connection. What follows on it is no longer control
// traffic but the tunnel's own content, raw bytes for tcp and http or UdpPacket messages for udp.
asio::awaitable<msg::StartProxy> startOf(conn::Conn& proxy) {
  msg::StartProxy start;
  check(co_await msg::ReadMsgInto(proxy, start));
  co_return start;
}

// ---- the fixture -----------------------------------------------------------------------------

class TunnelServerTest : public ::testing::Test {
 protected:
  // Run() occupies the runner thread until the pool is stopped, leaving the test's thread free to
  // wait on futures and to poll.
  TunnelServerTest() : runner_([this] { pool_.Run(); }) {}

  ~TunnelServerTest() override {
    // The server goes first, while the pool still runs. Stop() must come before join(), which
    // waits for Run() to return. If SetUp() failed early, server_ is null and reset() does
    // nothing.
    server_.reset();
    pool_.Stop();
    runner_.join();
  }

  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test gets to use a server that
    // was not created or did not start.
    ASSERT_FALSE(settings::kLocalCaDir.empty()) << "the tests need the local CA chain";
    server_ = std::make_unique<TunnelServer>(pool_, config_, faults_, serverTls());
    const util::MaybeError error = server_->Start();
    ASSERT_FALSE(error) << error->Message();
  }

  // The pool has several contexts, so handlers could otherwise run at the same time. The strand
  // keeps the handlers of one task, and of later tasks given the same strand, from overlapping.
  asio::any_io_executor NewStrand() { return asio::make_strand(pool_.Next()); }

  // Runs `task` on a strand of its own; its connections belong to that strand.
  template <class T>
  T Run(asio::awaitable<T> task) {
    return RunOn(NewStrand(), std::move(task));
  }

  // Runs `task` on `strand`: a later step with the connections an earlier one made there.
  template <class T>
  static T RunOn(const asio::any_io_executor& strand, asio::awaitable<T> task) {
    // With use_future the coroutine's result or its exception is stored in the future, and get()
    // below hands it to the test's thread.
    auto future = asio::co_spawn(strand, std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "task hung";
      // Returning is not possible here: there may be no T to return, and the hung task still
      // refers to local variables of the test. Recording the failure first gets the reason printed
      // before the process ends.
      std::abort();
    }
    return future.get();
  }

  // Replaces the whole set, so passing {} clears every fault. Tests also call it while the server
  // runs, to change what happens to connections made later.
  void SetFaults(FaultSet set) { faults_.Set(std::move(set)); }

  std::string Url(const std::string& name) const { return server_->PublicUrls().at(name); }
  // "127.0.0.1:port" of a tcp://, udp:// or tls:// URL.
  std::string PortAddr(const std::string& name) const {
    const std::string url = Url(name);
    return url.substr(url.find("//") + 2);
  }
  std::string TunnelAddr() const { return server_->TunnelAddr(); }

  // The "clients" entry of `clientId`, or null.
  std::optional<util::JsonValue> Client(const std::string& clientId) const {
    // Goes through the server's JSON state instead of its objects, so the test's thread and the
    // strands can ask at any time. The entry found is returned as a copy, since the parsed
    // document ends with this call.
    auto clients = util::ParseJson(server_->ClientsJson());
    if (!clients) throw std::runtime_error(clients.error().Message());
    for (auto& client : clients->items) {
      for (auto& member : client.members) {
        if (member.key == "client_id" && member.value.text == clientId) return client;
      }
    }
    return std::nullopt;
  }

  // Polls a condition of the server's state (set by another thread) for up to ten seconds.
  static bool Eventually(const std::function<bool()>& condition) {
    // A thousand rounds of 10 ms make the ten seconds. The condition runs on the calling thread
    // and is checked before the first pause, so a state already reached costs no wait.
    for (int i = 0; i < 1000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // An unknown client or a missing member gives -1, which no expected count equals, so a poll
  // through Eventually() goes on trying instead of stopping on an exception.
  int IdleProxies(const std::string& clientId) const {
    const auto client = Client(clientId);
    if (!client) return -1;
    for (const auto& member : client->members) {
      if (member.key == "proxies_idle") return std::stoi(member.value.text);
    }
    return -1;
  }

  // Declared before the pool: coroutine frames destroyed with it may still point here.
  Faults faults_;
  Config config_ = testConfig();
  // Must stand before runner_: members are built in this order, and the runner thread calls
  // pool_.Run() as soon as it starts.
  ContextPool pool_{4};
  std::jthread runner_;
  // Created in SetUp() rather than in the constructor, since Start() may fail and ASSERT_FALSE
  // needs a void function to return from.
  std::unique_ptr<TunnelServer> server_;
};

// Returns the first match as a pointer into the object, valid only while that object lives and is
// not changed. A missing key gives null.
const util::JsonValue* member(const util::JsonValue& object, std::string_view key) {
  for (const auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A null object and a missing key both become "<missing>", so a comparison fails with a readable
// text instead of following a null pointer.
std::string textOf(const util::JsonValue* object, std::string_view key) {
  const util::JsonValue* value = object ? member(*object, key) : nullptr;
  return value ? value->text : "<missing>";
}

// ---- control connections ---------------------------------------------------------------------

TEST_F(TunnelServerTest, AuthIsAnsweredThenEveryTunnelOfTheAccountIsAnnounced) {
  struct Case {
    const char* name;
    msg::Auth auth;
    std::vector<std::string> tunnels;  // names, in configuration order
  };
  const std::vector<Case> cases = {
      {"by authtoken", authWith(kAlphaToken), {"web", "site", "echo", "dns", "sec"}},
      {"by clienttoken", authWith("", kBetaToken), {"other"}},
      {"client id sent back",
       authWith(kAlphaToken, "", "0123456789abcdef"),
       {"web", "site", "echo", "dns", "sec"}},
  };
  // Looks up a tunnel's settings by name across both accounts, which works because no name is used
  // twice. The pointers lead into config_, which stays unchanged during the test.
  const std::map<std::string, const TunnelSpec*> entries = [&] {
    std::map<std::string, const TunnelSpec*> out;
    for (const auto& account : config_.accounts) {
      for (const auto& entry : account.tunnels) out[entry.name] = &entry;
    }
    return out;
  }();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The captures live in the lambda object and not in the coroutine frame, so `task` has to
    // outlive the run. It does, because Run() waits for the end. The other tests with coroutine
    // lambdas rely on the same thing.
    auto task = [&]() -> asio::awaitable<std::tuple<msg::AuthResp, std::vector<msg::NewTunnel>>> {
      Session session = co_await login(TunnelAddr(), c.auth);
      auto tunnels = co_await newTunnels(*session.control, c.tunnels.size());
      for (int i = 0; i < config_.proxyPool; ++i) {
        // next() is used because expect() would skip the very ReqProxy that is being checked. With
        // a pool of 2, the two messages after the last announcement must both be requests.
        const msg::Message request = co_await next(*session.control);
        EXPECT_TRUE(std::holds_alternative<msg::ReqProxy>(request)) << msg::TypeName(request);
      }
      co_await send(*session.control, msg::Ping());
      co_await expect<msg::Pong>(*session.control);

      // The client shows in the state with its Auth as it came.
      const auto client = Client(session.answer.ClientId);
      // ASSERT macros contain a plain return, which a coroutine does not allow. Inside tasks the
      // check is therefore an EXPECT, followed by an `if` that guards the access.
      EXPECT_TRUE(client.has_value());
      if (client) {
        const util::JsonValue* auth = member(*client, "auth");
        EXPECT_EQ(textOf(auth, "AuthToken"), c.auth.AuthToken);
        EXPECT_EQ(textOf(auth, "ClientToken"), c.auth.ClientToken);
        EXPECT_EQ(textOf(auth, "Arch"), c.auth.Arch);
        // Two proxy connections were asked for but none was opened, so none can be idle.
        EXPECT_EQ(textOf(client.operator->(), "proxies_idle"), "0");
      }
      session.control->Close();
      co_return std::tuple(session.answer, tunnels);
    };
    const auto [answer, tunnels] = Run(task());
    EXPECT_EQ(answer.Error, "");
    if (c.auth.ClientId.empty()) {
      // An id made by the server is 16 lower-case hexadecimal digits.
      EXPECT_EQ(answer.ClientId.size(), 16u) << answer.ClientId;
      EXPECT_EQ(answer.ClientId.find_first_not_of("0123456789abcdef"), std::string::npos);
    } else {
      EXPECT_EQ(answer.ClientId, c.auth.ClientId);
    }
    // Fatal on purpose: the loop below indexes c.tunnels by the position of each announcement.
    ASSERT_EQ(tunnels.size(), c.tunnels.size());
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
      const TunnelSpec& entry = *entries.at(c.tunnels[i]);
      EXPECT_EQ(tunnels[i].Url, Url(entry.name));
      EXPECT_EQ(tunnels[i].Protocol, entry.protocol);
      EXPECT_EQ(tunnels[i].LocalAddr, entry.local);
      EXPECT_EQ(tunnels[i].IsTls, entry.protocol == "tls") << entry.name;
      EXPECT_EQ(tunnels[i].Error, "");
    }
  }
}

TEST_F(TunnelServerTest, PublicUrlsFollowTheBoundPorts) {
  const auto port = [](const std::string& addr) { return addr.substr(addr.rfind(':')); };
  EXPECT_EQ(Url("web"), "http://one.localhost" + port(server_->HttpAddr()));
  EXPECT_EQ(Url("site"), "https://secure.localhost" + port(server_->HttpsAddr()));
  for (const auto& [name, scheme] : {std::pair{"echo", "tcp"}, {"dns", "udp"}, {"sec", "tls"}}) {
    EXPECT_TRUE(Url(name).starts_with(std::string(scheme) + "://127.0.0.1:")) << Url(name);
    // The prefix check above would accept port 0 as well, the value the listeners were configured
    // with, so it is ruled out separately.
    EXPECT_NE(Url(name), std::string(scheme) + "://127.0.0.1:0");
  }
}

// Each case's faults are on before the client connects.
TEST_F(TunnelServerTest, FaultsShapeWhatANewControlConnectionGets) {
  struct Case {
    const char* name;
    FaultSet faults;
    std::string authError;
    // What follows the AuthResp: message types, then the text of the error that ended reading.
    std::function<void(const std::vector<std::string>&, const std::vector<msg::NewTunnel>&)>
        checkRest;
  };
  // Builds a set from the defaults and lets the case change one field, so each row names just the
  // fault it turns on.
  const auto faults = [](auto&& set) {
    FaultSet f;
    set(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"unknown token",
       {},
       "unknown token",
       [](const auto& rest, const auto&) { EXPECT_EQ(rest, std::vector<std::string>{"EOF"}); }},
      {"auth_error", faults([](FaultSet& f) { f.authError = "Server Error"; }), "Server Error",
       [](const auto& rest, const auto&) { EXPECT_EQ(rest, std::vector<std::string>{"EOF"}); }},
      {"tunnel_elsewhere", faults([](FaultSet& f) { f.tunnelElsewhere = true; }), "",
       [](const auto&, const auto& tunnels) {
         ASSERT_EQ(tunnels.size(), 5u);
         for (const auto& t : tunnels) EXPECT_EQ(t.Error, "tunnel already running elsewhere");
       }},
      {"unknown_protocol", faults([](FaultSet& f) { f.unknownProtocol = true; }), "",
       [](const auto&, const auto& tunnels) {
         // The account's own five tunnels and one more with a protocol it did not configure,
         // announced last.
         ASSERT_EQ(tunnels.size(), 6u);
         EXPECT_EQ(tunnels.back().Protocol, "gopher");
       }},
      {"malformed_frame", faults([](FaultSet& f) { f.malformedFrame = true; }), "",
       [](const auto& rest, const auto&) {
         // One entry means that the bad frame comes right after the AuthResp, with no announcement
         // before it: the reading error is all that typesToEnd() collects.
         ASSERT_EQ(rest.size(), 1u);
         EXPECT_TRUE(rest.front().starts_with("invalid character")) << rest.front();
       }},
      {"oversized_frame", faults([](FaultSet& f) { f.oversizedFrame = true; }), "",
       [](const auto& rest, const auto&) {
         EXPECT_EQ(rest, std::vector<std::string>{"Message length 1099511627776 is out of range"});
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFaults(c.faults);
    // The case is recognised by its name, so renaming it would make it log in with a valid token
    // and fail.
    const bool unknown = std::string_view(c.name) == "unknown token";
    auto task = [&]() -> asio::awaitable<void> {
      const msg::Auth auth = authWith(unknown ? "nobody" : kAlphaToken);
      Session session = co_await login(TunnelAddr(), auth);
      EXPECT_EQ(session.answer.Error, c.authError);
      std::vector<std::string> rest;
      std::vector<msg::NewTunnel> tunnels;
      // Announcements up to the first Ping's answer, or up to the end of the connection.
      if (c.authError.empty() && !c.faults.malformedFrame && !c.faults.oversizedFrame) {
        // The announcements come before the Pong, which marks where to stop on a connection that
        // stays open. The other cases end in a reading error and are read up to that.
        co_await send(*session.control, msg::Ping());
        for (;;) {
          const msg::Message message = co_await next(*session.control);
          if (std::holds_alternative<msg::Pong>(message)) break;
          if (auto* t = std::get_if<msg::NewTunnel>(&message)) tunnels.push_back(*t);
        }
      } else {
        rest = co_await typesToEnd(*session.control);
      }
      session.control->Close();
      c.checkRest(rest, tunnels);
    };
    Run(task());
  }
}

// The client ends its sending half after a Ping, so the server reads the Ping, then the end:
// what came back before the close is all there is.
TEST_F(TunnelServerTest, PingIsAnsweredUnlessNoPong) {
  for (const bool noPong : {false, true}) {
    SCOPED_TRACE(noPong ? "no_pong" : "answered");
    FaultSet faults;
    faults.noPong = noPong;
    SetFaults(faults);
    auto task = [&]() -> asio::awaitable<int> {
      const auto executor = co_await asio::this_coro::executor;
      tcp::socket socket(executor);
      auto endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                    static_cast<std::uint16_t>(std::stoi(portOf(TunnelAddr()))));
      co_await socket.async_connect(endpoint, asio::use_awaitable);
      // Read before the socket is moved into the connection below; shutdown() later needs the
      // descriptor to end just the sending half.
      const int fd = socket.native_handle();
      auto control = conn::LoggedConn::WrapTcp(std::move(socket), "ctl");
      control->StartTLS(clientTls());
      co_await send(*control, authWith(kAlphaToken));
      co_await expect<msg::AuthResp>(*control);
      // A message that asks for no answer. The Pong counted below shows that the server goes on
      // reading after it.
      co_await send(*control, msg::TunnelAlready());
      co_await send(*control, msg::Ping());
      ::shutdown(fd, SHUT_WR);
      const std::vector<std::string> rest = co_await typesToEnd(*control);
      control->Close();
      // Announcements, ReqProxy and the final error text may be in the list too, so only the Pong
      // entries are counted.
      co_return static_cast<int>(std::count(rest.begin(), rest.end(), "Pong"));
    };
    EXPECT_EQ(Run(task()), noPong ? 0 : 1);
  }
}

TEST_F(TunnelServerTest, AdminActionsReachOpenControlConnections) {
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    Session session = co_await login(TunnelAddr(), authWith(kAlphaToken));
    // Reads all five announcements while no fault is on, so the malformed frame can only come from
    // SendFaultFrames() below. Setting the fault alone does not send anything on a connection that
    // is already open.
    co_await newTunnels(*session.control, 5);
    FaultSet faults;
    faults.malformedFrame = true;
    SetFaults(faults);
    server_->SendFaultFrames();
    std::vector<std::string> seen;
    // Whole messages still under way, such as the pool's ReqProxy, are dropped until the first
    // reading error. That error ends the loop but not the connection, which is read again below.
    for (;;) {
      auto message = co_await msg::ReadMsg(*session.control);
      if (!message) {
        seen.push_back(message.error().Message());
        break;
      }
    }
    server_->DropControls();
    // Frames written before the malformed one may still be on their way; then comes the end.
    const std::vector<std::string> rest = co_await typesToEnd(*session.control);
    // Only the last entry is kept, so `seen` ends up with exactly two texts: the malformed frame's
    // error and the end.
    seen.push_back(rest.back());
    session.control->Close();
    co_return seen;
  };
  const auto seen = Run(task());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("invalid character")) << seen[0];
  EXPECT_EQ(seen[1], "EOF");
}

// ---- proxy connections and the public side --------------------------------------------------

TEST_F(TunnelServerTest, TcpTunnelCarriesAMebibyteEachWayAndPassesEachEnd) {
  // Both steps below use this strand, since the connections made in the first are used in the
  // second. Splitting the work lets the test's thread poll in between without blocking a
  // coroutine.
  const asio::any_io_executor strand = NewStrand();
  Session session;
  std::shared_ptr<conn::LoggedConn> proxy;
  auto prepare = [&]() -> asio::awaitable<void> {
    session = co_await login(TunnelAddr(), authWith(kAlphaToken));
    proxy = co_await openProxy(TunnelAddr(), session.answer.ClientId);
  };
  RunOn(strand, prepare());
  // Idle before the public user comes, so that nobody asks for another one.
  ASSERT_TRUE(Eventually([&] { return IdleProxies(session.answer.ClientId) == 1; }));

  auto task = [&]() -> asio::awaitable<void> {
    // The public user is a plain socket: it needs to end its sending half on its own.
    tcp::socket user(strand);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<std::uint16_t>(std::stoi(portOf(PortAddr("echo")))));
    co_await user.async_connect(endpoint, asio::use_awaitable);
    const msg::StartProxy start = co_await startOf(*proxy);
    EXPECT_EQ(start.Url, Url("echo"));
    // The address is the public user's own, with the port the system gave its socket, not the
    // address of the listener it reached.
    EXPECT_EQ(start.ClientAddr, "127.0.0.1:" + std::to_string(user.local_endpoint().port()));
    EXPECT_EQ(start.ConnectionProtocol, "tcp");

    // 1 << 20 is 1048576 bytes. Different seeds give each direction its own content, so bytes sent
    // back the wrong way would show.
    const std::string up = pattern(1 << 20, 1);
    const std::string down = pattern(1 << 20, 2);
    std::string atUser(down.size(), '\0');
    // Each side writes and reads at the same time. If both wrote their whole mebibyte before
    // reading, the buffers in between could fill up and both would wait forever.
    auto userSide = [&]() -> asio::awaitable<void> {
      co_await (asio::async_write(user, asio::buffer(up), asio::use_awaitable) &&
                asio::async_read(user, asio::buffer(atUser), asio::use_awaitable));
    };
    const std::string atClient =
        co_await (userSide() && (writeAll(*proxy, down) && readExactly(*proxy, up.size())));
    // Compared inside EXPECT_TRUE so that a difference does not print two strings of a mebibyte
    // each.
    EXPECT_TRUE(atClient == up) << "the client's bytes differ";
    EXPECT_TRUE(atUser == down) << "the public user's bytes differ";

    // The user ends its sending half: the client sees the end and can still answer.
    user.shutdown(tcp::socket::shutdown_send);
    // An empty result says two things: the end arrived, and nothing beyond the mebibyte came
    // before it.
    EXPECT_EQ(co_await readToEnd(*proxy), "");
    co_await writeAll(*proxy, "bye");
    std::array<char, 3> bye{};
    co_await asio::async_read(user, asio::buffer(bye), asio::use_awaitable);
    EXPECT_EQ(std::string(bye.data(), bye.size()), "bye");
    // The client ends: so does the public connection.
    proxy->Close();
    std::array<char, 1> more{};
    auto [ec, n] =
        co_await user.async_read_some(asio::buffer(more), util::kNoThrow);
    // kNoThrow hands the error back as a value, since the end of the stream is the expected
    // outcome here.
    EXPECT_EQ(ec, asio::error::eof) << n;

    // The used proxy connection is replaced: one ReqProxy beyond the pool's.
    EXPECT_EQ(co_await requestsBeforePong(*session.control), config_.proxyPool + 1);
    session.control->Close();
  };
  RunOn(strand, task());
}

TEST_F(TunnelServerTest, HttpIsRoutedByHostToTheClientOfItsTunnel) {
  struct Case {
    const char* name;
    bool https;
    std::string host;    // {port}: the listener's port
    std::string tunnel;  // empty: no tunnel, 404
  };
  const std::vector<Case> cases = {
      {"host with port", false, "one.localhost:{port}", "web"},
      {"other account, no port, upper case", false, "TWO.localhost", "other"},
      {"https", true, "secure.localhost:{port}", "site"},
      {"unknown host", false, "nobody.localhost:{port}", ""},
      {"http host on https", true, "one.localhost:{port}", ""},
  };
  const asio::any_io_executor strand = NewStrand();
  // Both clients stay logged in through all cases, so each request could reach either of them.
  Session alpha;
  Session beta;
  auto prepare = [&]() -> asio::awaitable<void> {
    alpha = co_await login(TunnelAddr(), authWith(kAlphaToken));
    beta = co_await login(TunnelAddr(), authWith("", kBetaToken));
  };
  RunOn(strand, prepare());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = [&]() -> asio::awaitable<void> {
      // The listener and the Host header are chosen separately, which lets the last case send an
      // http tunnel's host to the HTTPS side and expect a 404.
      const std::string listener = c.https ? server_->HttpsAddr() : server_->HttpAddr();
      std::string host = c.host;
      if (const auto at = host.find("{port}"); at != std::string::npos) {
        host.replace(at, 6, portOf(listener));
      }
      const std::string request = "GET /path?q=1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

      const Session& owner = c.tunnel == "other" ? beta : alpha;
      std::shared_ptr<conn::LoggedConn> proxy;
      // Only the owner's client gets a proxy connection for this case. A request routed to the
      // other client would leave startOf() waiting until the time limit.
      if (!c.tunnel.empty()) proxy = co_await openProxy(TunnelAddr(), owner.answer.ClientId);
      const auto tls = c.https ? clientTls() : nullptr;
      auto user = co_await dial(listener, tls);
      co_await writeAll(*user, request);
      if (c.tunnel.empty()) {
        // readToEnd() returns only once the server closes, so this also checks that the connection
        // ends after the 404.
        const std::string answer = co_await readToEnd(*user);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
        user->Close();
        co_return;
      }
      const msg::StartProxy start = co_await startOf(*proxy);
      EXPECT_EQ(start.Url, Url(c.tunnel));
      EXPECT_EQ(start.ClientAddr, user->LocalAddr().String());
      // The server has to read the head to find the host, yet the client must still receive it
      // complete and unchanged.
      EXPECT_EQ(co_await readExactly(*proxy, request.size()), request);
      co_await writeAll(*proxy, response);
      // A later request on the connection follows the first, whatever its host.
      const std::string again = "GET /again HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n";
      EXPECT_EQ(co_await readExactly(*user, response.size()), response);
      co_await writeAll(*user, again);
      // The unknown host would get a 404 on a new connection. Arriving here shows that the route
      // is chosen once, by the first request.
      EXPECT_EQ(co_await readExactly(*proxy, again.size()), again);
      proxy->Close();
      EXPECT_EQ(co_await readToEnd(*user), "");
      user->Close();
    };
    RunOn(strand, task());
  }
  alpha.control->Close();
  beta.control->Close();
}

TEST_F(TunnelServerTest, TheLatestClientOfAnAccountGetsItsTraffic) {
  Session first;
  Session second;
  // Holds the connections open past the end of the task, because the idle count is polled
  // afterwards and closing them would change it.
  std::vector<std::shared_ptr<conn::LoggedConn>> conns;
  auto task = [&]() -> asio::awaitable<msg::StartProxy> {
    first = co_await login(TunnelAddr(), authWith(kAlphaToken));
    conns.push_back(co_await openProxy(TunnelAddr(), first.answer.ClientId));
    second = co_await login(TunnelAddr(), authWith(kAlphaToken));
    auto secondProxy = co_await openProxy(TunnelAddr(), second.answer.ClientId);
    conns.push_back(secondProxy);
    conns.push_back(co_await dial(PortAddr("echo")));
    co_return co_await startOf(*secondProxy);
  };
  EXPECT_EQ(Run(task()).Url, Url("echo"));
  // The first client's proxy connection is still idle, so the public user was not served through
  // it. Polling is needed because the server may register that connection after the task has
  // ended.
  EXPECT_TRUE(Eventually([&] { return IdleProxies(first.answer.ClientId) == 1; }))
      << server_->ClientsJson();
  conns.push_back(first.control);
  conns.push_back(second.control);
  for (const auto& conn : conns) conn->Close();
}

TEST_F(TunnelServerTest, UdpDatagramsTravelAsUdpPacketsOnOneCarrier) {
  auto task = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    Session session = co_await login(TunnelAddr(), authWith(kAlphaToken));
    auto proxy = co_await openProxy(TunnelAddr(), session.answer.ClientId);
    const std::string publicAddr = PortAddr("dns");
    const udp::endpoint publicEndpoint(asio::ip::make_address("127.0.0.1"),
                                        static_cast<std::uint16_t>(std::stoi(portOf(publicAddr))));

    // Two sockets with ports of their own act as two public users. Both have to be carried by the
    // single proxy connection opened above.
    std::vector<udp::socket> senders;
    for (int i = 0; i < 2; ++i) {
      senders.emplace_back(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    struct Exchange {
      udp::socket* sender;
      std::string query;
      std::string reply;
    };
    // The third exchange returns to the first sender after the second was served, and is empty
    // both ways: a datagram of no bytes is still a datagram and has to be delivered.
    const std::vector<Exchange> exchanges = {
        {&senders[0], "query one", "answer one"},
        {&senders[1], pattern(1200, 3), "answer two"},
        {&senders[0], "", ""},
    };
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
      const Exchange& x = exchanges[i];
      co_await x.sender->async_send_to(asio::buffer(x.query), publicEndpoint, asio::use_awaitable);
      // StartProxy is read for the first datagram only. If the server sent another for the second
      // sender, the packet reading below would meet the wrong message and fail.
      if (i == 0) {
        const msg::StartProxy start = co_await startOf(*proxy);
        EXPECT_EQ(start.Url, Url("dns"));
        EXPECT_EQ(start.ConnectionProtocol, "udp");
      }
      msg::UdpPacket packet;
      check(co_await msg::ReadMsgOfUDP(*proxy, packet));
      const std::string senderAddr =
          "127.0.0.1:" + std::to_string(x.sender->local_endpoint().port());
      EXPECT_EQ(packet.Content, x.query) << i;
      EXPECT_EQ(packet.SrcStr, senderAddr) << i;
      EXPECT_EQ(packet.DstStr, publicAddr) << i;

      const conn::Addr local{"udp", asio::ip::make_address("127.0.0.1"), 15353};
      // The reply is addressed to the source of the packet just read, which is how it finds its
      // way back to one of the two senders.
      const msg::UdpPacket reply = msg::NewUdpPacket(x.reply, local, packet.Src);
      check(co_await msg::WriteMsgUDP(*proxy, reply));
      // Larger than the longest datagram expected, so none is cut off and n is its true length.
      std::array<char, 2048> buffer{};
      udp::endpoint from;
      const std::size_t n =
          co_await x.sender->async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      EXPECT_EQ(std::string(buffer.data(), n), x.reply) << i;
      // The reply must come from the public address the query was sent to, as a user would expect
      // from the service.
      EXPECT_EQ(from, publicEndpoint) << i;
    }
    proxy->Close();
    session.control->Close();
  };
  Run(task());
}

TEST_F(TunnelServerTest, ProxyConnectionsEndUnstartedWhenRefused) {
  // Each case ends in the same way, a lone "EOF", so neither a StartProxy nor any other message
  // came before the close.
  struct Case {
    const char* name;
    FaultSet faults;
    bool ownClientId;
    bool publicUser;  // a public connection that would start the proxy connection
  };
  FaultSet refuse;
  refuse.refuseProxy = true;
  FaultSet closeBefore;
  closeBefore.closeBeforeStart = true;
  const std::vector<Case> cases = {
      {"unknown client id", {}, false, false},
      {"refuse_proxy", refuse, true, false},
      {"close_before_start", closeBefore, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
      Session session = co_await login(TunnelAddr(), authWith(kAlphaToken));
      // Set after login, so that the fault meets the proxy connection and not the login itself.
      SetFaults(c.faults);
      const std::string clientId = c.ownClientId ? session.answer.ClientId : "ffffffffffffffff";
      auto proxy = co_await openProxy(TunnelAddr(), clientId);
      std::shared_ptr<conn::LoggedConn> user;
      if (c.publicUser) user = co_await dial(PortAddr("echo"));
      auto rest = co_await typesToEnd(*proxy);
      // `user` stays null in the cases without a public user, hence the test before closing.
      for (auto* conn : {&session.control, &proxy, &user}) {
        if (*conn) (*conn)->Close();
      }
      co_return rest;
    };
    EXPECT_EQ(Run(task()), std::vector<std::string>{"EOF"});
    // The next case logs in before it sets its own faults, so those of this one are cleared here.
    SetFaults({});
  }
}

// A burst of public users beyond the pool: the client is asked for the pool and one proxy
// connection per waiting user, not also for a replacement of each one taken; once they are served
// it keeps exactly its pool, and a proxy connection beyond it is closed unstarted.
TEST_F(TunnelServerTest, ProxyConnectionsAreAskedForAsNeededAndNoMore) {
  constexpr int kUsers = 20;
  const int pool = config_.proxyPool;
  const asio::any_io_executor strand = NewStrand();
  Session session;
  std::vector<std::shared_ptr<conn::LoggedConn>> conns;
  auto burst = [&]() -> asio::awaitable<void> {
    session = co_await login(TunnelAddr(), authWith(kAlphaToken));
    // The users connect before any proxy connection exists, so all twenty have to wait.
    for (int i = 0; i < kUsers; ++i) conns.push_back(co_await dial(PortAddr("echo")));
    // Each user waits for the proxy connection asked for it.
    for (int asked = 0; asked < pool + kUsers; ++asked) co_await nextRequest(*session.control);
    // Of the 22 connections, 20 go to the waiting users and 2 are left over, which is exactly the
    // pool.
    for (int i = 0; i < pool + kUsers; ++i) {
      conns.push_back(co_await openProxy(TunnelAddr(), session.answer.ClientId));
    }
  };
  RunOn(strand, burst());
  EXPECT_TRUE(Eventually([&] { return IdleProxies(session.answer.ClientId) == pool; }))
      << server_->ClientsJson();

  auto after = [&]() -> asio::awaitable<void> {
    // All 22 requests have been read, so any request counted here would be one too many, for
    // instance a replacement for a connection that a waiting user took.
    const int more = co_await requestsBeforePong(*session.control);
    EXPECT_EQ(more, 0);
    auto unasked = co_await openProxy(TunnelAddr(), session.answer.ClientId);
    const std::vector<std::string> rest = co_await typesToEnd(*unasked);
    EXPECT_EQ(rest, std::vector<std::string>{"EOF"});
    unasked->Close();
  };
  RunOn(strand, after());
  // Turning away the extra connection must leave the idle ones as they were.
  EXPECT_EQ(IdleProxies(session.answer.ClientId), pool);
  for (const auto& conn : conns) conn->Close();
  session.control->Close();
}

// A proxy connection turned away by a fault is not asked for again while the fault is on (the
// client would be turned away in a loop); once the faults are cleared, what the pool lacks is.
TEST_F(TunnelServerTest, TurnedAwayProxyConnectionsAreAskedForAgainOnceWelcome) {
  struct Case {
    const char* name;
    FaultSet faults;
    int idleLeft;  // of the pool, after the public user came
  };
  FaultSet refuse;
  refuse.refuseProxy = true;
  FaultSet closeBefore;
  closeBefore.closeBeforeStart = true;
  const std::vector<Case> cases = {
      // The user takes an idle connection and starts it; its replacement is refused.
      {"refuse_proxy", refuse, 1},
      // The user is given the idle connections and the replacement of the first: each is closed.
      {"close_before_start", closeBefore, 0},
  };
  const int pool = config_.proxyPool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const asio::any_io_executor strand = NewStrand();
    Session session;
    std::vector<std::shared_ptr<conn::LoggedConn>> conns;
    auto prepare = [&]() -> asio::awaitable<void> {
      session = co_await login(TunnelAddr(), authWith(kAlphaToken));
      // Answers each request with one connection, so the pool is full and no request is left open
      // when the faults come on.
      for (int i = 0; i < pool; ++i) {
        co_await nextRequest(*session.control);
        conns.push_back(co_await openProxy(TunnelAddr(), session.answer.ClientId));
      }
    };
    RunOn(strand, prepare());
    // The connections must be registered before the fault is set, or refuseProxy could turn away
    // the pool itself.
    ASSERT_TRUE(Eventually([&] { return IdleProxies(session.answer.ClientId) == pool; }));
    SetFaults(c.faults);

    auto user = [&]() -> asio::awaitable<void> {
      conns.push_back(co_await dial(PortAddr("echo")));
      // Taking an idle connection for the user brings one request for a replacement. The
      // replacement is opened as asked, and the fault turns it away.
      co_await nextRequest(*session.control);
      auto replacement = co_await openProxy(TunnelAddr(), session.answer.ClientId);
      const std::vector<std::string> rest = co_await typesToEnd(*replacement);
      EXPECT_EQ(rest, std::vector<std::string>{"EOF"});
      replacement->Close();
    };
    RunOn(strand, user());
    EXPECT_TRUE(Eventually([&] { return IdleProxies(session.answer.ClientId) == c.idleLeft; }));
    auto askedMeanwhile = [&]() -> asio::awaitable<int> {
      co_return co_await requestsBeforePong(*session.control);
    };
    // The one request of this phase has been read already. A zero here means that turning the
    // replacement away did not lead to yet another request.
    EXPECT_EQ(RunOn(strand, askedMeanwhile()), 0);

    SetFaults({});
    // Clearing the faults is followed by an explicit call, which makes the server ask for what the
    // pools lack.
    server_->RefillProxies();
    auto refilled = [&]() -> asio::awaitable<int> {
      // From idleLeft up to the pool: one request after refuse_proxy, two after
      // close_before_start. The Ping that follows proves that there are no more than that.
      for (int i = c.idleLeft; i < pool; ++i) co_await nextRequest(*session.control);
      co_return co_await requestsBeforePong(*session.control);
    };
    EXPECT_EQ(RunOn(strand, refilled()), 0);
    for (const auto& conn : conns) conn->Close();
    session.control->Close();
  }
}

// ---- the request head -----------------------------------------------------------------------

TEST(RequestHeadTest, FindsTheEndAndTheHostWhateverTheSplit) {
  struct Case {
    const char* name;
    std::string head;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"CRLF", "GET / HTTP/1.1\r\nHost: demo.localhost:8080\r\nAccept: */*\r\n\r\n",
       "demo.localhost:8080"},
      {"LF only, blanks, name case", "POST /x HTTP/1.0\nhOsT:   a.localhost \n\n", "a.localhost"},
      {"first Host wins", "GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", "one"},
  };
  for (const Case& c : cases) {
    // Bytes after the head let the test check that size stops at the blank line and does not count
    // the body.
    const std::string data = c.head + "body bytes";
    // Tries each cut short of the full head, the empty input included. The outer value present and
    // the inner one absent means that nothing is wrong yet but more bytes are needed.
    for (std::size_t cut = 0; cut < c.head.size(); ++cut) {
      const auto partial = ParseRequestHead(std::string_view(data).substr(0, cut));
      ASSERT_TRUE(partial.has_value()) << c.name << " at " << cut;
      EXPECT_FALSE(partial->has_value()) << c.name << " at " << cut;
    }
    const auto whole = ParseRequestHead(data);
    ASSERT_TRUE(whole.has_value() && whole->has_value()) << c.name;
    // The size includes the blank line, so it is also the position of the first body byte.
    EXPECT_EQ((*whole)->size, c.head.size()) << c.name;
    EXPECT_EQ((*whole)->host, c.host) << c.name;
  }
}

TEST(RequestHeadTest, RefusesWhatIsNoRequestHead) {
  // Here the outer value is missing, which is a refusal and not a request for more bytes. The "too
  // large" data has no blank line and is 19 bytes longer than kMaxRequestHead; a shorter one would
  // only count as incomplete.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n"},
      {"not HTTP", "HELLO\r\nHost: a\r\n\r\n"},
      {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n"},
      {"too large", "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'x')},
  };
  for (const auto& [name, data] : cases) {
    EXPECT_FALSE(ParseRequestHead(data).has_value()) << name;
  }
}

TEST(RequestHeadTest, HostNameDropsThePortAndCase) {
  EXPECT_EQ(HostName("Demo.LocalHost:8080"), "demo.localhost");
  EXPECT_EQ(HostName("demo.localhost"), "demo.localhost");
  // An IPv6 address loses its brackets as well as the port, and the colons inside the brackets are
  // not taken for the start of a port.
  EXPECT_EQ(HostName("[::1]:80"), "::1");
}

}  // namespace
}  // namespace kelvo::devserver
