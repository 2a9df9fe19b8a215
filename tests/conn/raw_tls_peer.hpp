// A TLS server driven by hand, on a thread of its own over a blocking socket: OpenSSL works on
// memory BIOs and the peer decides how its bytes go on the wire (one byte per TCP segment, a
// record cut short) and when to ask for a KeyUpdate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "tests/conn/test_certs.hpp"

namespace kelvo::conn::testing {

class RawTlsPeer {
 public:
  // Listens at once; `script` runs on the peer's thread once a client has connected.
  explicit RawTlsPeer(std::function<void(RawTlsPeer&)> script) : context_(ServerContext()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer, so that a client writing to a peer that does not read soon waits.
    const int small = 16 * 1024;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("peer cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        fd_ = ::accept(listener_, nullptr, nullptr);
        if (fd_ < 0) throw std::runtime_error("accept failed");
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        script(*this);
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
      if (ssl_ != nullptr) SSL_free(ssl_);
      if (fd_ >= 0) ::close(fd_);
    });
  }
  ~RawTlsPeer() {
    Join();
    ::close(listener_);
  }
  RawTlsPeer(const RawTlsPeer&) = delete;
  RawTlsPeer& operator=(const RawTlsPeer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits for the script to end; what went wrong in it, or "".
  std::string Join() {
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

  // The rest is for the script.

  // Bytes per send() of what the peer writes.
  std::size_t segment = std::numeric_limits<std::size_t>::max();
  // KeyUpdate messages received from the client.
  int keyUpdatesReceived = 0;

  void Handshake() {
    ssl_ = SSL_new(context_->native_handle());
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_accept_state(ssl_);
    SSL_set_msg_callback_arg(ssl_, this);
    SSL_set_msg_callback(ssl_, [](int writeP, int, int type, const void* data, std::size_t len,
                                  SSL*, void* arg) {
      if (writeP == 0 && type == SSL3_RT_HANDSHAKE && len > 0 &&
          static_cast<const unsigned char*>(data)[0] == SSL3_MT_KEY_UPDATE) {
        ++static_cast<RawTlsPeer*>(arg)->keyUpdatesReceived;
      }
    });
    for (;;) {
      const int ret = SSL_do_handshake(ssl_);
      flush();
      if (ret == 1) return;
      if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ || !fill()) fail("handshake");
    }
  }

  void Write(std::string_view data) {
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
      fail("write");
    flush();
  }

  // Exactly `n` bytes, or what came before the end.
  std::string Read(std::size_t n) {
    std::string out;
    char buffer[16384];
    while (out.size() < n) {
      const int ret = SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, n - out.size())));
      if (ret > 0) {
        out.append(buffer, static_cast<std::size_t>(ret));
        continue;
      }
      flush();  // a KeyUpdate's answer, say
      if (SSL_get_error(ssl_, ret) != SSL_ERROR_WANT_READ || !fill()) break;
    }
    flush();
    return out;
  }

  // Asks the client to update its keys too; the request goes out at once.
  void RequestKeyUpdate() {
    if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1)
      fail("key update");
    flush();
  }

  // `data` as one record, of which the last `cut` bytes never go out.
  void WriteCut(std::string_view data, std::size_t cut) {
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
      fail("write");
    flush(cut);
  }

  // Reads until the client ends its stream (no TLS, just the socket).
  void WaitForEnd() {
    char buffer[4096];
    while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
    }
  }

  // Ends the TCP connection without a closing alert.
  void Close() {
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  [[noreturn]] void fail(const char* what) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error(std::string("peer ") + what + ": " + reason);
  }

  // Sends what OpenSSL has written, `segment` bytes per send(), all but the last `drop` bytes.
  void flush(std::size_t drop = 0) {
    char* data = nullptr;
    BIO* out = SSL_get_wbio(ssl_);
    const long pending = BIO_get_mem_data(out, &data);
    if (pending <= 0) return;
    const std::size_t total = static_cast<std::size_t>(pending);
    const std::size_t keep = total > drop ? total - drop : 0;
    for (std::size_t sent = 0; sent < keep;) {
      const ssize_t n = ::send(fd_, data + sent, std::min(segment, keep - sent), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("peer send failed");
      sent += static_cast<std::size_t>(n);
    }
    BIO_reset(out);
  }

  // One recv() into OpenSSL's input; false at the end of the stream.
  bool fill() {
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    BIO_write(SSL_get_rbio(ssl_), buffer, static_cast<int>(n));
    return true;
  }

  std::shared_ptr<boost::asio::ssl::context> context_;
  int listener_ = -1;
  int fd_ = -1;
  unsigned short port_ = 0;
  SSL* ssl_ = nullptr;
  std::string failure_;
  std::thread thread_;
};

}  // namespace kelvo::conn::testing
