// Lookups against a DNS server of the test's own that answers every query only after a delay.
#include "conn/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <thread>

#include "conn/errors.hpp"
#include "tests/conn/loopback.hpp"

namespace kelvo::conn::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using namespace std::chrono_literals;

// A DNS server on 127.0.0.1 with a thread of its own: A queries for the names it knows get their
// address, AAAA queries an empty answer, other names the given code (3: no such name), each
// after `delay`. It counts the queries it holds at once.
class SlowDns {
 public:
  SlowDns(std::chrono::milliseconds delay, std::map<std::string, std::string> names,
          int unknownCode = 3)
      : delay_(delay), names_(std::move(names)), unknownCode_(unknownCode) {
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlowDns() {
    asio::post(io_, [this] { socket_.close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string Servers() const { return "127.0.0.1:" + std::to_string(port_); }
  int MostHeldAtOnce() const { return most_.load(); }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](auto ec, std::size_t n) {
      if (ec) return;
      hold(std::string(buffer_.data(), n), from_);
      receive();
    });
  }

  void hold(std::string query, udp::endpoint to) {
    const int now = ++held_;
    for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
    }
    auto timer = std::make_shared<asio::steady_timer>(io_, delay_);
    timer->async_wait([this, timer, query = std::move(query), to](auto) {
      --held_;
      const std::string answer = answerTo(query);
      if (!answer.empty()) socket_.send_to(asio::buffer(answer), to, 0, ignored_);
    });
  }

  // The question's name ("a.test") and type, then the answer that repeats it.
  std::string answerTo(const std::string& query) const {
    if (query.size() < 12) return {};
    std::size_t at = 12;
    std::string name;
    while (at < query.size() && query[at] != 0) {
      const std::size_t length = static_cast<unsigned char>(query[at]);
      if (!name.empty()) name += '.';
      name += query.substr(at + 1, length);
      at += length + 1;
    }
    const std::size_t questionEnd = at + 5;
    if (questionEnd > query.size()) return {};
    const int type = static_cast<unsigned char>(query[at + 1]) << 8 | static_cast<unsigned char>(query[at + 2]);
    const auto known = names_.find(name);
    const int code = known == names_.end() ? unknownCode_ : 0;
    const bool withAddress = code == 0 && type == 1;
    std::string answer = query.substr(0, 2);
    answer += static_cast<char>(0x81);  // an answer to a recursive query
    answer += static_cast<char>(0x80 | code);
    answer += std::string("\0\1\0", 3) + static_cast<char>(withAddress ? 1 : 0);
    answer += std::string(4, '\0');
    answer += query.substr(12, questionEnd - 12);
    if (withAddress) {
      answer += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4", 12);
      const auto bytes = asio::ip::make_address_v4(known->second).to_bytes();
      answer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return answer;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  udp::socket socket_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  const unsigned short port_ = socket_.local_endpoint().port();
  std::array<char, 512> buffer_{};
  udp::endpoint from_;
  boost::system::error_code ignored_;
  const std::chrono::milliseconds delay_;
  const std::map<std::string, std::string> names_;
  const int unknownCode_;
  std::atomic<int> held_{0};
  std::atomic<int> most_{0};
  std::thread thread_;
};

using Answer = std::expected<std::vector<tcp::endpoint>, boost::system::error_code>;

asio::awaitable<Answer> LookUp(std::string host, const SlowDns& dns, Clock::duration limit) {
  LookupQuery query{std::move(host), "4443", false, dns.Servers()};
  co_return co_await Lookup(co_await asio::this_coro::executor, std::move(query),
                            Clock::now() + limit);
}

class ResolverTest : public ConnTest {};

// Each lookup waits for its own answer only: with a server that takes a second for each, a
// dozen lookups at once all end well inside a limit that one after another would pass.
TEST_F(ResolverTest, LookupsRunSideBySide) {
  constexpr int kLookups = 12;
  std::map<std::string, std::string> names;
  for (int i = 0; i < kLookups; ++i) names["host" + std::to_string(i) + ".test"] = "127.0.0." + std::to_string(i + 1);
  SlowDns dns(1s, names);
  std::vector<std::future<Answer>> lookups;
  for (int i = 0; i < kLookups; ++i) {
    lookups.push_back(loop_.Spawn(LookUp("host" + std::to_string(i) + ".test", dns, 6s)));
  }
  for (int i = 0; i < kLookups; ++i) {
    const Answer answer = Loopback::Wait(lookups[i]);
    ASSERT_TRUE(answer) << i << ": " << answer.error().message();
    EXPECT_EQ(*answer, std::vector<tcp::endpoint>{tcp::endpoint(
                           asio::ip::make_address("127.0.0." + std::to_string(i + 1)), 4443)});
  }
  EXPECT_GE(dns.MostHeldAtOnce(), kLookups) << "the server never held the lookups at once";
}

TEST_F(ResolverTest, FailuresInTheWordsUsersKnow) {
  const struct {
    int code;  // the server's answer to a name it does not know
    const char* text;
  } cases[] = {
      {3, "no such host"},
      // c-ares gives a server that fails (SERVFAIL, REFUSED) up as unreachable.
      {2, "connection refused"},
      {5, "connection refused"},
  };
  for (const auto& c : cases) {
    SlowDns dns(0ms, {}, c.code);
    const Answer answer = loop_.Run(LookUp("nowhere.test", dns, 5s));
    ASSERT_FALSE(answer) << c.code;
    EXPECT_EQ(answer.error().message(), c.text) << c.code;
  }
}

// A lookup ends at its deadline, or when its coroutine is cancelled, whatever the server does;
// the server's late answer then finds nothing to wake.
TEST_F(ResolverTest, DeadlineAndCancellationEndALookup) {
  SlowDns dns(1500ms, {{"late.test", "127.0.0.1"}});
  const auto started = Clock::now();
  const Answer late = loop_.Run(LookUp("late.test", dns, 200ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Errc::timeout);
  EXPECT_LT(Clock::now() - started, 1400ms) << "the lookup waited for the answer";

  auto cancelled = [&]() -> asio::awaitable<std::variant<Answer, std::monostate>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_return co_await (LookUp("late.test", dns, 10s) ||
                        timer.async_wait(asio::use_awaitable));
  };
  const auto outcome = loop_.Run(cancelled());
  EXPECT_EQ(outcome.index(), 1u);
  // The late answers come while the loop still runs.
  std::this_thread::sleep_for(1600ms);
}

TEST_F(ResolverTest, HostsFileAndServiceNames) {
  SlowDns dns(0ms, {});
  auto lookup = [&](std::string host, std::string service) -> asio::awaitable<Answer> {
    LookupQuery query{std::move(host), std::move(service), false, dns.Servers()};
    co_return co_await Lookup(co_await asio::this_coro::executor, std::move(query),
                              Clock::now() + 5s);
  };
  const Answer local = loop_.Run(lookup("localhost", "https"));
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const auto& endpoint : *local) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint;
    EXPECT_EQ(endpoint.port(), 443);
  }
  const Answer unknown = loop_.Run(lookup("localhost", "no-such-service"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsUnknownService(unknown.error())) << unknown.error().message();
}

}  // namespace
}  // namespace kelvo::conn::testing
