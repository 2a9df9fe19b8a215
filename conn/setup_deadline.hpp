// The time limit of one step in a connection's set-up, before the connection is of any use: its
// TLS handshake, which runs on the first Read or Write, or the first answer the peer owes.
//
// A server, or a middlebox, that accepts a connection and then says nothing must not hold it:
// the step's deadline goes on the connection for the step and is cleared when the step ends,
// through the connection's own deadlines, so whichever TLS layer sits underneath honours it.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "conn/conn.hpp"
#include "conn/errors.hpp"
#include "util/error.hpp"

namespace kelvo::conn {

// The TLS handshake with the tunnel server.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

class SetupDeadline {
 public:
  // `step` names the step in the error of a step that ran out of time, e.g. "TLS handshake with
  // 127.0.0.1:4443".
  SetupDeadline(Conn& conn, Clock::duration limit, std::string step)
      : conn_(conn), at_(Clock::now() + limit), step_(std::move(step)) {
    conn_.SetDeadline(at_);
  }
  // Later reads and writes have no limit of this step (a closed connection ignores it).
  ~SetupDeadline() { conn_.SetDeadline(Clock::time_point{}); }
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  // The error of the failed step: "<step>: i/o timeout" once its time is up (whatever the layer
  // underneath made of the cancelled operation), else `error` itself.
  util::Error Failure(util::Error error) const {
    if (Clock::now() < at_) return error;
    const auto timeout = make_error_code(Errc::timeout);
    return util::Error(timeout, step_ + ": " + timeout.message());
  }

 private:
  Conn& conn_;
  Clock::time_point at_;
  std::string step_;
};

}  // namespace kelvo::conn
