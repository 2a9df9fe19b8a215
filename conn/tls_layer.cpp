#include "conn/tls_layer.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "conn/errors.hpp"
#include "conn/verify_error.hpp"

namespace kelvo::conn {

using boost::system::error_code;

// The BIO beneath the SSL: the layer's prefix first, then its transport. A transport that cannot
// go on leaves its step in the layer, so the layer can tell which readiness of the socket to wait
// for (a layer inside another may wait for the socket to be writable while it reads).
class TlsLayer::Bio {
 public:
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvo transport");
      if (m == nullptr || BIO_meth_set_read_ex(m, &Bio::read) != 1 ||
          BIO_meth_set_write_ex(m, &Bio::write) != 1 || BIO_meth_set_ctrl(m, &Bio::ctrl) != 1 ||
          BIO_meth_set_create(m, &Bio::create) != 1) {
        throw std::bad_alloc();
      }
      return m;
    }();
    return method;
  }

 private:
  static TlsLayer& layerOf(BIO* bio) { return *static_cast<TlsLayer*>(BIO_get_data(bio)); }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static int read(BIO* bio, char* data, std::size_t size, std::size_t* done) {
    BIO_clear_retry_flags(bio);
    *done = 0;
    TlsLayer& layer = layerOf(bio);
    if (layer.prefixUsed_ < layer.prefix_.size()) {
      const std::size_t n = std::min(size, layer.prefix_.size() - layer.prefixUsed_);
      std::memcpy(data, layer.prefix_.data() + layer.prefixUsed_, n);
      layer.prefixUsed_ += n;
      if (layer.prefixUsed_ == layer.prefix_.size()) {
        std::string().swap(layer.prefix_);
        layer.prefixUsed_ = 0;
      }
      *done = n;
      return 1;
    }
    const TlsStep step = layer.below_.ReadSome({data, size});
    if (step.n > 0) {
      *done = step.n;
      return 1;
    }
    layer.belowStep_ = step;
    if (step.wait != TlsWait::none) BIO_set_retry_read(bio);
    return 0;
  }

  static int write(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
    BIO_clear_retry_flags(bio);
    *done = 0;
    TlsLayer& layer = layerOf(bio);
    const TlsStep step = layer.below_.WriteSome({data, size});
    if (step.n > 0) {
      *done = step.n;
      return 1;
    }
    layer.belowStep_ = step;
    if (step.wait != TlsWait::none) BIO_set_retry_write(bio);
    return 0;
  }

  static long ctrl(BIO*, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;  // nothing is held here
      // The end of the stream is not OpenSSL's to see: it would make the connection fail as a
      // whole, and a peer that ends its sending half may still read what we write.
      default:
        return 0;
    }
  }
};

namespace {

// A client checks its peer: the chain against the context's roots, the leaf against the
// configured name (a host name or an IP address), which it also sends as SNI when it is a name.
void setUpClient(SSL* ssl, const TlsConfig& config) {
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (config.sessions) {
    if (auto session = config.sessions->Latest()) SSL_set_session(ssl, session.get());
  }
  if (config.serverName.empty()) return;
  error_code notAnIp;
  boost::asio::ip::make_address(config.serverName, notAnIp);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!notAnIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, config.serverName.c_str()) != 1) throw std::bad_alloc();
    return;
  }
  if (SSL_set1_host(ssl, config.serverName.c_str()) != 1) throw std::bad_alloc();
  // SSL_set_tlsext_host_name, spelled out: the macro casts in the old style.
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(config.serverName.c_str()));
}

}  // namespace

TlsLayer::TlsLayer(std::shared_ptr<const TlsConfig> config, bool client, TlsTransport& below,
                   std::string prefix)
    : config_(std::move(config)), below_(below), prefix_(std::move(prefix)) {
  if (!config_ || !config_->context) throw std::invalid_argument("TLS layer without a context");
  ssl_.reset(SSL_new(config_->context->native_handle()));
  if (!ssl_) throw std::bad_alloc();
  SSL* ssl = ssl_.get();
  // Records may go out one at a time and from a moved buffer; the record buffers are given back
  // whenever they run empty.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
  // As the tunnel server's own clients do; it also keeps writes from ever needing a read.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  // One socket read takes all the socket holds (a record's worth), not a record header and then
  // its body. (A larger buffer measured slower: it is allocated afresh for every burst.)
  SSL_set_read_ahead(ssl, 1);
  BIO* bio = BIO_new(Bio::Method());
  if (bio == nullptr) throw std::bad_alloc();
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  if (client) {
    SSL_set_connect_state(ssl);
    setUpClient(ssl, *config_);
  } else {
    SSL_set_accept_state(ssl);
  }
}

TlsLayer::~TlsLayer() = default;

TlsStep TlsLayer::Handshake() {
  if (failed_) return TlsStep{0, failed_, {}};
  if (HandshakeDone()) return TlsStep{};
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl_.get());
  if (ret == 1) return TlsStep{};
  return finish(ret, 0);
}


bool TlsLayer::HandshakeDone() const { return SSL_is_init_finished(ssl_.get()) == 1; }

TlsStep TlsLayer::ReadSome(std::span<char> into) {
  if (failed_) return TlsStep{0, failed_, {}};
  if (readEnd_) return TlsStep{0, readEnd_, {}};
  if (into.empty()) return TlsStep{};
  // OpenSSL's error queue must be empty for SSL_get_error to tell what a failure was; emptying it
  // costs more than a small read out of a decrypted record, which cannot fail, so those skip it.
  if (SSL_pending(ssl_.get()) == 0) ERR_clear_error();
  std::size_t n = 0;
  const int ret = SSL_read_ex(ssl_.get(), into.data(), into.size(), &n);
  const TlsStep step = finish(ret, n);
  if (step.ec == Errc::eof || step.ec == Errc::unexpected_eof) {
    // Only the reading half has ended: writes go on.
    readEnd_ = step.ec;
    failed_ = {};
  }
  return step;
}

TlsStep TlsLayer::WriteSome(std::span<const char> data) {
  if (failed_) return TlsStep{0, failed_, {}};
  if (data.empty()) return TlsStep{};
  ERR_clear_error();
  std::size_t n = 0;
  const int ret = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
  return finish(ret, n);
}

TlsStep TlsLayer::Shutdown() {
  if (failed_ || !HandshakeDone()) return TlsStep{};
  ERR_clear_error();
  // 0: sent, the peer's alert not yet seen (nobody waits for it); 1: both have been sent.
  const int ret = SSL_shutdown(ssl_.get());
  if (ret >= 0) return TlsStep{};
  return finish(ret, 0);
}

std::size_t TlsLayer::Pending() const {
  return static_cast<std::size_t>(std::max(SSL_pending(ssl_.get()), 0));
}

bool TlsLayer::Resumed() const { return SSL_session_reused(ssl_.get()) == 1; }

TlsStep TlsLayer::finish(int ret, std::size_t n) {
  if (ret > 0) return TlsStep{n, {}, {}};
  const TlsStep below = std::exchange(belowStep_, TlsStep{});
  const int reason = SSL_get_error(ssl_.get(), ret);
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
    if (below.wait != TlsWait::none) return TlsStep{0, {}, below.wait};
    return TlsStep{0, {}, reason == SSL_ERROR_WANT_READ ? TlsWait::read : TlsWait::write};
  }
  if (reason == SSL_ERROR_ZERO_RETURN) {
    failed_ = Errc::eof;  // the peer's closing alert
  } else if (below.ec == Errc::eof) {
    // The stream ended: between records it is the end of the stream, inside one bytes are lost.
    failed_ = SSL_has_pending(ssl_.get()) == 1 ? make_error_code(Errc::unexpected_eof)
                                               : make_error_code(Errc::eof);
  } else if (below.ec) {
    failed_ = below.ec;
  } else if (const unsigned long code = ERR_peek_error(); code != 0) {
    const long verified = SSL_get_verify_result(ssl_.get());
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED &&
        verified != X509_V_OK) {
      failed_ = VerifyError(verified);  // which check refused the peer
    } else {
      failed_ = error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
    }
  } else {
    failed_ = Errc::unexpected_eof;
  }
  ERR_clear_error();
  return TlsStep{0, failed_, {}};
}

}  // namespace kelvo::conn
