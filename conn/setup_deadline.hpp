// The time limit of one step in a connection's set-up, before the connection is of any use: its
// TLS handshake, which runs on the first Read or Write, or the first answer the peer owes.
//
// A server, or a middlebox, that accepts a connection and then says nothing must not hold it:
// the step's deadline goes on the connection for the step and is cleared when the step ends,
// through the connection's own deadlines, so whichever TLS layer sits underneath honours it.
#pragma once

#include <chrono>

#include "conn/conn.hpp"

namespace kelvo::conn {

// The TLS handshake with the tunnel server, and each answer owed during the set-up.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

class SetupDeadline {
 public:
  SetupDeadline(Conn& conn, Clock::duration limit) : conn_(conn), at_(Clock::now() + limit) {
    conn_.SetDeadline(at_);
  }
  // Later reads and writes have no limit of this step (a closed connection ignores it).
  ~SetupDeadline() { conn_.SetDeadline(Clock::time_point{}); }
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  // Whether the step's time is up: a step that failed now failed by its deadline.
  bool Passed() const { return Clock::now() >= at_; }

 private:
  Conn& conn_;
  Clock::time_point at_;
};

}  // namespace kelvo::conn
