// CPU of one TLS handshake through our layer, client and server in one thread over in-memory
// transports: a full one and one that resumes the client's latest session (what every new proxy
// connection does). Both contexts carry the programs' own settings. Run under `perf record` to see
// where a new connection's CPU goes.
#include <benchmark/benchmark.h>

#include <string>

#include "conn/errors.hpp"
#include "conn/tls_layer.hpp"
#include "tests/conn/test_certs.hpp"

namespace kelvo::conn {
namespace {

// One direction of an in-memory stream.
struct Channel {
  std::string bytes;
};

class MemoryTransport final : public TlsTransport {
 public:
  MemoryTransport(Channel& in, Channel& out) : in_(in), out_(out) {}

  TlsStep ReadSome(std::span<char> into) override {
    if (in_.bytes.empty()) return TlsStep{0, {}, TlsWait::read};
    const std::size_t n = std::min(into.size(), in_.bytes.size());
    in_.bytes.copy(into.data(), n);
    in_.bytes.erase(0, n);
    return TlsStep{n, {}, {}};
  }
  TlsStep WriteSome(std::span<const char> data) override {
    out_.bytes.append(data.data(), data.size());
    return TlsStep{data.size(), {}, {}};
  }

 private:
  Channel& in_;
  Channel& out_;
};

std::shared_ptr<const TlsConfig> clientConfig(bool resume) {
  auto context = testing::ClientContext();
  SetOwnTlsSettings(context->native_handle());
  auto config = std::make_shared<TlsConfig>(TlsConfig{context, "127.0.0.1", nullptr});
  if (resume) {
    config->sessions = std::make_shared<TlsSessionCache>();
    config->sessions->Attach(context->native_handle());
  }
  return config;
}

std::shared_ptr<const TlsConfig> serverConfig() {
  auto context = testing::ServerContext();
  SetOwnTlsSettings(context->native_handle());
  return std::make_shared<const TlsConfig>(TlsConfig{context, "", nullptr});
}

// One handshake to its end, and the client's first read, which takes the session tickets.
bool handshake(const std::shared_ptr<const TlsConfig>& client,
               const std::shared_ptr<const TlsConfig>& server) {
  Channel toServer, toClient;
  MemoryTransport clientIo(toClient, toServer), serverIo(toServer, toClient);
  TlsLayer c(client, true, clientIo), s(server, false, serverIo);
  for (int round = 0; round < 10 && !(c.HandshakeDone() && s.HandshakeDone()); ++round) {
    if (c.Handshake().ec || s.Handshake().ec) return false;
  }
  s.WriteSome(std::string_view("x"));
  std::array<char, 16> byte{};
  return c.HandshakeDone() && s.HandshakeDone() && c.ReadSome(byte).n == 1;
}

void handshakes(benchmark::State& state, bool resume) {
  const auto client = clientConfig(resume);
  const auto server = serverConfig();
  if (!handshake(client, server)) state.SkipWithError("handshake failed");
  for (auto _ : state) {
    if (!handshake(client, server)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
}

void BM_FullHandshake(benchmark::State& state) { handshakes(state, false); }
void BM_ResumedHandshake(benchmark::State& state) { handshakes(state, true); }
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResumedHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kelvo::conn

BENCHMARK_MAIN();
