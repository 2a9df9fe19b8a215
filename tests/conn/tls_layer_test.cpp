// The TLS layer without sockets: a client and a server layer joined by in-memory transports, run
// step by step, so every read and write of the transport can be cut or made to fail.
#include "conn/tls_layer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "conn/errors.hpp"
#include "tests/conn/test_certs.hpp"

namespace kelvo::conn::testing {
namespace {

using boost::system::error_code;

// One direction of an in-memory stream, with room for `capacity` bytes in flight.
struct Channel {
  std::string bytes;
  bool ended = false;
};

// One end's view of two channels. A read or a write moves at most `chunk` bytes; the one
// numbered `failRead` / `failWrite` (counting from 1) fails instead.
class MemoryTransport final : public TlsTransport {
 public:
  MemoryTransport(Channel& in, Channel& out) : in_(in), out_(out) {}

  TlsStep ReadSome(std::span<char> into) override {
    if (++reads == failRead) return TlsStep{0, kFault, {}};
    if (in_.bytes.empty()) return in_.ended ? TlsStep{0, Errc::eof, {}} : TlsStep{0, {}, TlsWait::read};
    const std::size_t n = std::min({into.size(), in_.bytes.size(), chunk});
    in_.bytes.copy(into.data(), n);
    in_.bytes.erase(0, n);
    moved += n;
    return TlsStep{n, {}, {}};
  }

  TlsStep WriteSome(std::span<const char> data) override {
    if (++writes == failWrite) return TlsStep{0, kFault, {}};
    const std::size_t room = capacity > out_.bytes.size() ? capacity - out_.bytes.size() : 0;
    if (room == 0) return TlsStep{0, {}, TlsWait::write};
    const std::size_t n = std::min({data.size(), room, chunk});
    out_.bytes.append(data.data(), n);
    moved += n;
    return TlsStep{n, {}, {}};
  }

  static inline const error_code kFault = make_error_code(boost::system::errc::connection_reset);

  std::size_t chunk = 4096;
  std::size_t capacity = 64 * 1024;
  int failRead = 0;
  int failWrite = 0;
  int reads = 0;
  int writes = 0;
  std::size_t moved = 0;

 private:
  Channel& in_;
  Channel& out_;
};

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// One end of the exchange: it greets, sends `out` and expects `expected` back.
struct End {
  End(bool client, Channel& in, Channel& out, std::string toSend, std::size_t expect)
      : transport(in, out),
        layer(client ? ClientTls("127.0.0.1") : ServerTls(), client, transport),
        send(std::move(toSend)),
        expected(expect) {}

  // One attempt at each thing left to do.
  void Step() {
    if (error) return;
    if (!layer.HandshakeDone()) {
      error = layer.Handshake().ec;
      return;
    }
    if (sent < send.size()) {
      const TlsStep step = layer.WriteSome(std::span(send).subspan(sent));
      error = step.ec;
      sent += step.n;
    }
    if (!error && received.size() < expected) {
      std::array<char, 1000> buffer{};
      const TlsStep step = layer.ReadSome(buffer);
      error = step.ec;
      received.append(buffer.data(), step.n);
    }
  }

  bool Done() const {
    return layer.HandshakeDone() && sent == send.size() && received.size() == expected;
  }

  MemoryTransport transport;
  TlsLayer layer;
  std::string send;
  std::size_t sent = 0;
  std::string received;
  std::size_t expected;
  error_code error;
};

// Both ends of a handshake and a transfer each way.
struct Exchange {
  explicit Exchange(std::size_t bytes)
      : up(Pattern(bytes, 'u')),
        down(Pattern(bytes, 'd')),
        client(true, toClient, toServer, up, down.size()),
        server(false, toServer, toClient, down, up.size()) {}

  // Runs until both are done, one has failed, or nothing moves any more (true only then).
  bool Stalls() {
    while (!(client.Done() && server.Done()) && !client.error && !server.error) {
      const std::size_t before = Moved();
      client.Step();
      server.Step();
      if (Moved() == before && !client.error && !server.error) return true;
    }
    return false;
  }

  // Bytes taken by either end or its transport so far; any step that does something adds some.
  std::size_t Moved() const {
    return client.transport.moved + server.transport.moved + client.sent + server.sent +
           client.received.size() + server.received.size() + client.layer.HandshakeDone() +
           server.layer.HandshakeDone();
  }

  Channel toClient;
  Channel toServer;
  std::string up;
  std::string down;
  End client;
  End server;
};

TEST(TlsLayerTest, HandshakeAndTransferBothWays) {
  Exchange exchange(200 * 1024);
  ASSERT_FALSE(exchange.Stalls());
  EXPECT_FALSE(exchange.client.error) << exchange.client.error.message();
  EXPECT_FALSE(exchange.server.error) << exchange.server.error.message();
  EXPECT_TRUE(exchange.server.received == exchange.up);
  EXPECT_TRUE(exchange.client.received == exchange.down);
}

// The peer's records come a byte at a time and go out a byte at a time, through room for one.
TEST(TlsLayerTest, OneByteAtATime) {
  Exchange exchange(20 * 1024);
  for (End* end : {&exchange.client, &exchange.server}) {
    end->transport.chunk = 1;
    end->transport.capacity = 1;
  }
  ASSERT_FALSE(exchange.Stalls());
  EXPECT_FALSE(exchange.client.error) << exchange.client.error.message();
  EXPECT_TRUE(exchange.server.received == exchange.up);
  EXPECT_TRUE(exchange.client.received == exchange.down);
}

// Every read and every write of either end's transport fails once, at each step of the
// exchange: the end that met the failure reports the transport's error, from then on every call
// reports it, and nothing hangs. AddressSanitizer watches for leaks.
TEST(TlsLayerTest, EveryTransportFailureIsReportedAndFinal) {
  Exchange clean(64 * 1024);
  ASSERT_FALSE(clean.Stalls());
  ASSERT_TRUE(clean.client.Done() && clean.server.Done());
  const struct {
    bool client;
    bool read;
    int count;
  } kinds[] = {
      {true, true, clean.client.transport.reads},
      {true, false, clean.client.transport.writes},
      {false, true, clean.server.transport.reads},
      {false, false, clean.server.transport.writes},
  };
  for (const auto& kind : kinds) {
    for (int at = 1; at <= kind.count; ++at) {
      const std::string name = std::string(kind.client ? "client " : "server ") +
                               (kind.read ? "read " : "write ") + std::to_string(at);
      Exchange exchange(64 * 1024);
      End& faulty = kind.client ? exchange.client : exchange.server;
      (kind.read ? faulty.transport.failRead : faulty.transport.failWrite) = at;
      const bool stalled = exchange.Stalls();
      const int reached = kind.read ? faulty.transport.reads : faulty.transport.writes;
      if (reached < at) {
        // The other end failed first or the exchange ended before the step: then it is whole.
        EXPECT_FALSE(stalled) << name;
        continue;
      }
      EXPECT_FALSE(stalled) << name;
      EXPECT_EQ(faulty.error, MemoryTransport::kFault) << name << ": " << faulty.error.message();
      std::array<char, 16> buffer{};
      EXPECT_EQ(faulty.layer.ReadSome(buffer).ec, MemoryTransport::kFault) << name;
      EXPECT_EQ(faulty.layer.WriteSome(std::string_view("x")).ec, MemoryTransport::kFault) << name;
      EXPECT_FALSE(faulty.Done()) << name << " reported success";
    }
  }
}

// Where the stream ends tells a finished stream from a cut one; writes go on after either.
TEST(TlsLayerTest, EndOfStreamBetweenRecordsIsEofInsideOneUnexpected) {
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{20}}) {
    Exchange exchange(0);
    ASSERT_FALSE(exchange.Stalls());
    // The server's record, cut short by `cut` bytes, then the end of its stream.
    ASSERT_EQ(exchange.server.layer.WriteSome(std::string_view("last words")).n, 10u);
    exchange.toClient.bytes.resize(exchange.toClient.bytes.size() - cut);
    exchange.toClient.ended = true;
    std::array<char, 64> buffer{};
    TlsStep step = exchange.client.layer.ReadSome(buffer);
    if (cut == 0) {
      EXPECT_EQ(std::string(buffer.data(), step.n), "last words");
      step = exchange.client.layer.ReadSome(buffer);
      EXPECT_EQ(step.ec, Errc::eof);
    } else {
      EXPECT_EQ(step.ec, Errc::unexpected_eof) << "cut " << cut << ": " << step.ec.message();
    }
    EXPECT_EQ(exchange.client.layer.ReadSome(buffer).ec, step.ec) << "cut " << cut;
    EXPECT_EQ(exchange.client.layer.WriteSome(std::string_view("still")).n, 5u) << "cut " << cut;
  }
}

}  // namespace
}  // namespace kelvo::conn::testing
