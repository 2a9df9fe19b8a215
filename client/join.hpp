// Joining two stream connections: bytes are copied both ways, in steps of at most one pooled
// 256-byte buffer, each step renewing both connections' 300-second idle limits (Conn::Touch).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "conn/conn.hpp"
#include "conn/leakybuf.hpp"

namespace kelvo::client {

inline constexpr std::chrono::seconds kJoinIdleLimit{300};

// The process's pool of copy buffers: 256 bytes each, at most 4096 kept idle.
conn::LeakyBuf& copyBuffers();

struct CopyResult {
  std::int64_t written = 0;
  boost::system::error_code error;  // none after the source's end of stream
  conn::Clock::time_point firstWrite{};  // when the first bytes went out; zero if none did
};

// Copies from `src` to `dst` until the source ends, a read or write fails, or the idle limit
// passes. The first step's bytes are written at once, and so is every step's unless the source
// already holds more: then they are gathered with the following steps' (up to 64 KiB) and written
// the moment the source would make us wait, so no byte ever waits for more traffic.
boost::asio::awaitable<CopyResult> leakyCopy(conn::Conn& dst, conn::Conn& src);

// When each direction of a join first wrote (zero: it never did).
struct FirstWrites {
  conn::Clock::time_point intoA{};
  conn::Clock::time_point intoB{};
};

// Copies b -> a and a -> b at once on the caller's strand and returns when both have ended
// (each closes both connections as it ends): (bytes into a, bytes into b). `first`, when given,
// receives when each direction's first bytes went out.
boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> clientJoin(
    conn::ConnPtr a, conn::ConnPtr b, FirstWrites* first = nullptr);

}  // namespace kelvo::client
