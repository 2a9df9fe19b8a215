// The WebSocket frame reader's cost per byte of traffic: it runs inside the tunnel's copy steps,
// so it must stay well below what a copy costs. Masked 4 KiB text frames as a browser sends
// them, plain and under permessage-deflate with context takeover.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

#include "proto/ws_frames.hpp"

namespace {

using kelvo::proto::WsDeflate;
using kelvo::proto::WsDirection;
using kelvo::proto::WsFrames;

std::string text(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    out += "{\"seq\":" + std::to_string(i) + ",\"v\":\"abc\"},";
  }
  out.resize(n);
  return out;
}

std::string maskedFrame(const std::string& payload, bool compressed) {
  std::string out;
  out += static_cast<char>(0x81 | (compressed ? 0x40 : 0));
  out += static_cast<char>(0x80 | 126);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size() & 0xFF);
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out += static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  return out;
}

// 256 messages of 4 KiB, compressed with one deflater across them when asked.
std::string stream(bool compressed) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  for (int m = 0; m < 256; ++m) {
    std::string payload = text(4096);
    if (compressed) {
      std::string packed(8192, '\0');
      z.next_in = reinterpret_cast<Bytef*>(payload.data());
      z.avail_in = static_cast<uInt>(payload.size());
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, Z_SYNC_FLUSH);
      packed.resize(packed.size() - z.avail_out - 4);
      payload = packed;
    }
    out += maskedFrame(payload, compressed);
  }
  deflateEnd(&z);
  return out;
}

void BM_WsFrames(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const std::string bytes = stream(compressed);
  for (auto _ : state) {
    WsFrames reader(WsDirection::kToService, WsDeflate{.Negotiated = compressed});
    for (std::size_t at = 0; at < bytes.size(); at += 16 * 1024) {
      reader.Feed(std::string_view(bytes).substr(at, 16 * 1024), {});
    }
    benchmark::DoNotOptimize(reader.Take());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(compressed ? "deflate, wire bytes" : "plain");
}
BENCHMARK(BM_WsFrames)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
