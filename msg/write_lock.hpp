// Keeps whole frames together on one connection. Several tasks write on the same connection (the
// control loop and the heartbeat; the forwarding tasks of a datagram carrier), and a connection's
// Write may reach the socket in several pieces; a frame must never have another frame's bytes
// inside it.
//
// The lock is asynchronous (a waiting writer suspends, it blocks no thread) and first come,
// first served. It lives in a process-wide table keyed by the connection, and only while some
// writer holds or awaits it, so connections need no field of their own for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

#include "conn/conn.hpp"

namespace kelvo::msg {

class FrameWriteLock {
 public:
  explicit FrameWriteLock(conn::Conn& connection);
  ~FrameWriteLock();
  FrameWriteLock(const FrameWriteLock&) = delete;
  FrameWriteLock& operator=(const FrameWriteLock&) = delete;

  // Waits until the writers that came first have released the connection. An error (the wait
  // was cancelled) leaves the lock not held.
  boost::asio::awaitable<boost::system::error_code> Lock();

  struct Slot;  // the lock of one connection (write_lock.cpp)

 private:
  const conn::Conn* connection_;
  std::shared_ptr<Slot> slot_;
  bool held_ = false;
};

}  // namespace kelvo::msg
