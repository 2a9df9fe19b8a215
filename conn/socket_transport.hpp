// The bottom of a TLS connection: its records go straight to and from the TCP socket's
// descriptor with non-blocking system calls.
//
// A write never leaves a record half in OpenSSL: what the kernel does not take stays here until
// Flush sends it. So OpenSSL never holds a write to retry, and a read that has to answer the peer
// (a KeyUpdate, an alert) can always write, even while the connection's writer waits for room.
// The stash is bounded; past the bound a write waits like any other, and it is freed once it has
// gone out, so an idle connection holds nothing.
//
// While the peer sends small messages (the last read was short and small, so the socket is
// empty), reads spare the system call that can only fail and ask for a wait at once. That wait is
// a read into the transport's small inbox that the reactor performs once the socket is readable
// (Received): unlike a readiness wait it does not re-arm the descriptor with epoll. What it
// brought is read before the socket. A stream keeps the plain wait: there a read into a small
// inbox would only add a read.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <span>
#include <string>

#include "conn/tls_transport.hpp"

namespace kelvo::conn {

class SocketTransport final : public TlsTransport {
 public:
  // `socket` is non-blocking and outlives the transport. Used on the socket's strand only.
  explicit SocketTransport(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  TlsStep ReadSome(std::span<char> into) override;
  // Where the wait for bytes puts what the socket held (empty while it is used), and what that
  // read gave: bytes, or the end of the stream or a failure, which reads report once the bytes
  // before them have been read.
  bool Quiet() const { return quiet_; }
  std::span<char> Inbox() { return inbox_; }
  void Received(std::size_t n, boost::system::error_code ec);
  // Takes all of `data` (the kernel's share now, the rest into the stash) unless the stash is
  // full: then nothing, and a wait for room.
  TlsStep WriteSome(std::span<const char> data) override;

  // While set, writes tell the kernel that more follows at once (MSG_MORE), so that the records
  // of one large write leave in full segments and wake the peer once, not once a record.
  void SetMore(bool more) { more_ = more; }

  // Sends what the stash holds; a wait when the kernel takes not all of it.
  TlsStep Flush();
  std::size_t Pending() const { return stash_.size() - sent_; }

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::string stash_;
  std::size_t sent_ = 0;  // stash_[0, sent_) has gone out
  bool more_ = false;
  // A small record (a message of 1 KiB and its TLS overhead) comes in one read.
  std::array<char, 2048> inbox_;
  std::size_t inboxBegin_ = 0;  // inbox_[inboxBegin_, inboxEnd_) is still to be read
  std::size_t inboxEnd_ = 0;
  boost::system::error_code ended_;
  bool quiet_ = false;  // the last read brought a small message and emptied the socket
};

}  // namespace kelvo::conn
