#include "conn/dial.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <fstream>
#include <regex>

#include "conn/errors.hpp"
#include "tests/conn/loopback.hpp"

namespace kelvo::conn::testing {
namespace {

using asio::ip::udp;

class DialTest : public ConnTest {};

TEST_F(DialTest, RefusedReturnsTheErrorAndLogsNothing) {
  CaptureLog();
  std::string address;
  {
    // Binding a port and releasing it again yields an address that was free a moment ago, so the
    // connect is refused at once.
    auto acceptor = loop_.Listen();
    address = Loopback::AddressOf(acceptor);
  }  // closed: nobody listens there now
  // The coroutine reaches its captures through the lambda object, so that object has to live until
  // Run returns. That is why it is a named local here and in the other tests.
  auto dial = [&]() -> asio::awaitable<DialResult> {
    co_return co_await Dial(co_await asio::this_coro::executor, address, "ctl", nullptr);
  };
  const DialResult result = loop_.Run(dial());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "dial tcp " + address + ": connect: connection refused");
  // Callers tell a refusal from other failures by its code, not by the text.
  EXPECT_EQ(result.error().Code(), boost::system::errc::connection_refused);
  EXPECT_TRUE(LogMessages().empty());
}

TEST_F(DialTest, AddressErrors) {
  // Both addresses fail while being split, before any connect, so the text has no target after
  // "dial tcp". In "::1:80" the port can't be told from the rest without brackets.
  const struct {
    const char* address;
    const char* error;
  } cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "dial tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto dial = [&]() -> asio::awaitable<DialResult> {
      co_return co_await Dial(co_await asio::this_coro::executor, c.address, "ctl", nullptr);
    };
    const DialResult result = loop_.Run(dial());
    ASSERT_FALSE(result) << c.address;
    EXPECT_EQ(result.error().Message(), c.error);
    // Test the result itself for failure, not its code: these errors carry a code that reads as
    // success.
    EXPECT_FALSE(result.error().Code()) << c.address << ": a text of our own has no code";
  }
}

TEST_F(DialTest, NewConnectionIsLoggedUnderItsId) {
  CaptureLog();
  auto acceptor = loop_.Listen();
  const std::string address = Loopback::AddressOf(acceptor);
  auto dial = [&]() -> asio::awaitable<std::shared_ptr<LoggedConn>> {
    auto conn = co_await Dial(co_await asio::this_coro::executor, address, "prv", nullptr);
    // gtest's ASSERT macros use a plain return, which a coroutine doesn't allow. The failure is
    // thrown instead and leaves through Run.
    if (!conn) throw std::runtime_error(conn.error().Message());
    co_return *conn;
  };
  const auto conn = loop_.Run(dial());
  // The Id is the type passed to Dial, a colon and lower-case hex digits.
  EXPECT_TRUE(std::regex_match(conn->Id(), std::regex("prv:[0-9a-f]+"))) << conn->Id();
  EXPECT_EQ(conn->RemoteAddr().String(), address);
  EXPECT_EQ(conn->RemoteAddr().network, "tcp");
  EXPECT_EQ(conn->LocalAddr().ip, asio::ip::make_address("127.0.0.1"));
  // Comparing the whole list also shows that nothing else was logged.
  EXPECT_EQ(LogMessages(),
            std::vector<std::string>{"[" + conn->Id() + "] New connection to: " + address});
  conn->Close();
}

// An IP literal with a numeric port is connected to directly; anything else goes through the
// resolver. Both must reach the same listener.
TEST_F(DialTest, LiteralAndResolvedAddressesReachTheListener) {
  auto acceptor = loop_.Listen();
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  for (const std::string& address : {"127.0.0.1:" + port, "localhost:" + port, "127.0.0.1:0" + port}) {
    auto dial = [&]() -> asio::awaitable<DialResult> {
      co_return co_await Dial(co_await asio::this_coro::executor, address, "prv", nullptr);
    };
    const DialResult result = loop_.Run(dial());
    ASSERT_TRUE(result) << address << ": " << result.error().Message();
    EXPECT_EQ((*result)->RemoteAddr().String(), "127.0.0.1:" + port) << address;
    (*result)->Close();
  }
}

// A listener whose accept queue is full drops every further SYN: connecting there waits for ever.
class FullListener {
 public:
  explicit FullListener(asio::io_context::executor_type executor) : acceptor_(executor) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // A backlog of 0 queues one connection: this one, never accepted.
    acceptor_.listen(0);
    // The kernel completes this handshake by itself, without an accept, and the connection then
    // occupies the queue for as long as `filler_` lives.
    filler_.connect(acceptor_.local_endpoint());
  }
  std::string Address() const { return Loopback::AddressOf(acceptor_); }

 private:
  // Declared before `filler_`, whose initializer takes its executor.
  tcp::acceptor acceptor_;
  tcp::socket filler_{acceptor_.get_executor()};
};

TEST_F(DialTest, ConnectGivesUpAtItsTimeLimit) {
  // Never run: the listener uses only synchronous calls, and nothing must ever accept.
  asio::io_context io;
  FullListener stalled(io.get_executor());
  const std::string address = stalled.Address();
  auto dial = [&]() -> asio::awaitable<std::pair<DialResult, Clock::duration>> {
    // The clock starts inside the coroutine, so time spent getting it scheduled doesn't count.
    const auto started = Clock::now();
    auto result = co_await Dial(co_await asio::this_coro::executor, address, "ctl", nullptr,
                                std::chrono::milliseconds(200));
    co_return std::pair{std::move(result), Clock::now() - started};
  };
  const auto [result, took] = loop_.Run(dial());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "dial tcp " + address + ": i/o timeout");
  EXPECT_EQ(result.error().Code(), Errc::timeout);
  // The lower bound shows that the limit of 200 ms was really waited out. The upper one is
  // generous, so that a slow machine still passes.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The socket of a dialled connection, found by its two ends among the process's descriptors.
int socketOf(const Conn& conn) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = readdir(fds)) {
    // The entries "." and ".." become 0, which only means that descriptor 0 is probed more than
    // once.
    const int fd = std::atoi(entry->d_name);
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    // Files and pipes fail the first call and listening sockets the second, so only connected IPv4
    // sockets get past this.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    // Both ports are compared, in this order, because the accepting end of the same connection
    // would have them swapped.
    if (ntohs(local.sin_port) == conn.LocalAddr().port &&
        ntohs(peer.sin_port) == conn.RemoteAddr().port) {
      found = fd;
      break;
    }
  }
  closedir(fds);
  return found;
}

// Gives -1 when the option can't be read, so that a failure doesn't pass for an option that is
// off.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

// Gives 0 when the file can't be read.
int sysctl(const char* name) {
  std::ifstream file(std::string("/proc/sys/net/ipv4/") + name);
  int value = 0;
  file >> value;
  return value;
}

// Ours, unless the system's default is shorter already.
TEST_F(DialTest, EveryTcpSocketHasKeepAlive) {
  auto acceptor = loop_.Listen();
  const std::string address = Loopback::AddressOf(acceptor);
  auto dial = [&]() -> asio::awaitable<std::shared_ptr<LoggedConn>> {
    auto conn = co_await Dial(co_await asio::this_coro::executor, address, "pxy", nullptr);
    if (!conn) throw std::runtime_error(conn.error().Message());
    co_return *conn;
  };
  const auto conn = loop_.Run(dial());
  const int fd = socketOf(*conn);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // The smaller value wins. With a system default of 7200 seconds the socket gets our 15; on a
  // system set to 10 it keeps 10.
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE),
            std::min<int>(sysctl("tcp_keepalive_time"), kKeepAlive.idle.count()));
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL),
            std::min<int>(sysctl("tcp_keepalive_intvl"), kKeepAlive.interval.count()));
  EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT),
            std::min(sysctl("tcp_keepalive_probes"), kKeepAlive.probes));
  // The checks above use these same constants and would follow any change to them, so their values
  // are pinned here.
  EXPECT_EQ(kKeepAlive.idle, std::chrono::seconds(15));
  EXPECT_EQ(kKeepAlive.interval, std::chrono::seconds(15));
  conn->Close();
}

// Each Read is one datagram, however small the reads of a stream would be; an empty one too.
TEST_F(DialTest, UdpKeepsDatagramsApart) {
  const std::vector<std::string> datagrams{"abc", "", "defg"};
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto strand = co_await asio::this_coro::executor;
    udp::socket service(strand, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string address = "127.0.0.1:" + std::to_string(service.local_endpoint().port());
    auto dialled = co_await DialUdp(strand, address, "udp");
    if (!dialled) throw std::runtime_error(dialled.error().Message());
    auto conn = *dialled;
    EXPECT_EQ(conn->RemoteAddr().String(), address);
    EXPECT_EQ(conn->RemoteAddr().network, "udp");

    for (const std::string& datagram : datagrams) {
      const IoResult w = co_await conn->Write(datagram);
      ThrowIf(w.ec);
      EXPECT_EQ(w.n, datagram.size());
    }
    std::array<char, 64> datagram{};
    udp::endpoint sender;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const std::size_t n =
          co_await service.async_receive_from(asio::buffer(datagram), sender, asio::use_awaitable);
      co_await service.async_send_to(asio::buffer(datagram.data(), n), sender, asio::use_awaitable);
    }
    std::vector<std::string> echoed;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      std::array<char, 100> buffer{};
      const IoResult r = co_await conn->Read(buffer);
      ThrowIf(r.ec);
      echoed.emplace_back(buffer.data(), r.n);
    }
    conn->Close();
    co_return echoed;
  };
  EXPECT_EQ(loop_.Run(body()), datagrams);
}

// A name the cache keeps is dialled without a lookup (this one has no DNS answer at all); a dial
// that reaches none of the kept addresses forgets them.
TEST_F(DialTest, CachedAddressesServeUntilADialFails) {
  AddressCache cache;
  std::string address;
  {
    auto acceptor = loop_.Listen();
    const auto port = acceptor.local_endpoint().port();
    address = "kept.invalid:" + std::to_string(port);
    cache.Put(address, {tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)});
    auto dial = [&]() -> asio::awaitable<DialResult> {
      co_return co_await Dial(co_await asio::this_coro::executor, address, "pxy", nullptr,
                              kDialTimeout, &cache);
    };
    const DialResult reached = loop_.Run(dial());
    ASSERT_TRUE(reached) << reached.error().Message();
    (*reached)->Close();
  }  // closed: the kept address refuses now
  auto dial = [&]() -> asio::awaitable<DialResult> {
    co_return co_await Dial(co_await asio::this_coro::executor, address, "pxy", nullptr,
                            kDialTimeout, &cache);
  };
  // (Which refusal it is, is another test's: under qemu-mipsel its code reads untranslated.)
  ASSERT_FALSE(loop_.Run(dial()));
  EXPECT_FALSE(cache.Get(address)) << "a failed dial left its addresses in the cache";
}

TEST(AddressCacheTest, AnEntryLastsItsLimitOnly) {
  AddressCache cache(std::chrono::seconds(5));
  const auto t0 = Clock::now();
  cache.Put("a:1", {tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1)}, t0);
  EXPECT_TRUE(cache.Get("a:1", t0 + std::chrono::milliseconds(4999)));
  EXPECT_FALSE(cache.Get("a:1", t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(cache.Get("b:1", t0));
}

}  // namespace
}  // namespace kelvo::conn::testing
