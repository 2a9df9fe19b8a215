// One TLS connection (client or server) over a non-blocking transport: OpenSSL reads and writes
// the records itself, through a small BIO over the transport, and nothing here waits.
//
// The layer keeps no buffers of its own: OpenSSL's record buffers are given back whenever they
// run empty (SSL_MODE_RELEASE_BUFFERS), so an idle connection holds only its SSL state. Reads
// decrypt straight into the caller's buffer; one socket read fills OpenSSL's buffer with as much
// as it holds (read-ahead), and the following small reads are copies out of it.
//
// A layer is itself a transport, so a second layer can run inside it (TLS to the tunnel server
// inside TLS to an https proxy). Every call happens on the connection's strand: the reader and
// the writer of a connection share one SSL, one call at a time. Renegotiation is refused, so after
// the handshake a write never needs the peer's bytes; a read may need to write (the answer to a
// KeyUpdate).
//
// A failure is final: the call that met it and every later one report it. The end of the peer's
// stream ends reads only (a peer may end its sending half and still read).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "conn/tls_config.hpp"
#include "conn/tls_transport.hpp"

namespace kelvo::conn {

class TlsLayer final : public TlsTransport {
 public:
  // `below` outlives the layer. `prefix` holds bytes of the peer that were read from `below`
  // before the layer existed; they are the first the layer reads. A client verifies the peer's
  // chain against the context's roots whatever mode the context was left in, checks
  // config->serverName when it is set (sent as SNI when it is a host name) and offers the
  // latest session of config->sessions.
  TlsLayer(std::shared_ptr<const TlsConfig> config, bool client, TlsTransport& below,
           std::string prefix = {});
  ~TlsLayer() override;
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  // One step of the handshake: done when it returns neither a wait nor an error.
  TlsStep Handshake();
  bool HandshakeDone() const;

  // Decrypted bytes, at most into.size().
  TlsStep ReadSome(std::span<char> into) override;
  // At most one record's worth of `data`, encrypted and handed to the transport.
  TlsStep WriteSome(std::span<const char> data) override;

  // Hands the closing alert (close_notify) to the transport, once the handshake is done and while
  // nothing has failed; never waits for the peer's.
  TlsStep Shutdown();

  // Decrypted bytes a read hands out without touching the transport.
  std::size_t Pending() const;
  // The handshake resumed an earlier session.
  bool Resumed() const;

 private:
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  class Bio;

  // The outcome of an SSL call that returned `ret`.
  TlsStep finish(int ret, std::size_t n);

  std::shared_ptr<const TlsConfig> config_;  // keeps the context and the session cache alive
  TlsTransport& below_;
  std::string prefix_;
  std::size_t prefixUsed_ = 0;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  // What the transport said the last time it could not go on (set by the BIO).
  TlsStep belowStep_;
  boost::system::error_code failed_;
  boost::system::error_code readEnd_;  // eof or unexpected_eof
};

}  // namespace kelvo::conn
