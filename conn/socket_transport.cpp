#include "conn/socket_transport.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstring>

#include "conn/errors.hpp"

namespace kelvo::conn {

namespace {

// Four full records: room for the one record a write leaves behind and for whatever a read
// answers with meanwhile.
constexpr std::size_t kStashLimit = 64 * 1024;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

TlsStep failure(int error) { return TlsStep{0, {error, boost::system::system_category()}, {}}; }

}  // namespace

TlsStep SocketTransport::ReadSome(std::span<char> into) {
  if (inboxBegin_ < inboxEnd_) {
    const std::size_t n = std::min(into.size(), inboxEnd_ - inboxBegin_);
    std::memcpy(into.data(), inbox_.data() + inboxBegin_, n);
    inboxBegin_ += n;
    if (inboxBegin_ == inboxEnd_) inboxBegin_ = inboxEnd_ = 0;
    return TlsStep{n, {}, {}};
  }
  if (ended_) return TlsStep{0, ended_, {}};
  if (quiet_) return TlsStep{0, {}, TlsWait::read};
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), 0);
    if (n > 0) {
      quiet_ = static_cast<std::size_t>(n) < std::min(into.size(), inbox_.size());
      return TlsStep{static_cast<std::size_t>(n), {}, {}};
    }
    if (n == 0) return TlsStep{0, Errc::eof, {}};
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return TlsStep{0, {}, TlsWait::read};
    return failure(errno);
  }
}

void SocketTransport::Received(std::size_t n, boost::system::error_code ec) {
  inboxBegin_ = 0;
  inboxEnd_ = n;
  quiet_ = n < inbox_.size();
  if (ec == boost::asio::error::eof) {
    ended_ = Errc::eof;
  } else if (ec) {
    ended_ = ec;
  }
}

TlsStep SocketTransport::WriteSome(std::span<const char> data) {
  if (Pending() > 0) {
    const TlsStep flushed = Flush();
    if (flushed.ec) return flushed;
    // A wait carries no error, so only Pending tells whether Flush finished. With 60000 bytes
    // left, 5000 more are stashed, but 6000 would pass 65536 and are refused whole.
    if (Pending() > 0) {
      // Behind what is stashed already, in order.
      if (Pending() + data.size() > kStashLimit) return TlsStep{0, {}, TlsWait::write};
      stash_.append(data.data(), data.size());
      return TlsStep{data.size(), {}, {}};
    }
  }
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(socket_.native_handle(), data.data() + sent, data.size() - sent,
               MSG_NOSIGNAL | (more_ ? MSG_MORE : 0));
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return failure(errno);
    // Refusing is possible only while nothing has gone out: after a partial send the caller would
    // repeat those bytes, so the rest is stashed whatever its size.
    if (sent == 0 && data.size() > kStashLimit) return TlsStep{0, {}, TlsWait::write};
    stash_.assign(data.data() + sent, data.size() - sent);
    sent_ = 0;
    break;
  }
  return TlsStep{data.size(), {}, {}};
}

TlsStep SocketTransport::Flush() {
  while (Pending() > 0) {
    const ssize_t n =
        ::send(socket_.native_handle(), stash_.data() + sent_, Pending(), MSG_NOSIGNAL);
    if (n >= 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // sent_ keeps the progress, so the next Flush resumes at the first unsent byte.
    if (wouldBlock(errno)) return TlsStep{0, {}, TlsWait::write};
    return failure(errno);
  }
  // Gone out: the room goes back, an idle connection keeps none.
  std::string().swap(stash_);
  sent_ = 0;
  return TlsStep{};
}

}  // namespace kelvo::conn
