// TLS settings shared by reference by every connection that uses them; never changed after
// they are made (the session cache changes inside, under its own lock).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

namespace kelvo::conn {

// The latest session a server handed to the clients of one context. A new connection offers it,
// so its handshake resumes (no certificate to sign or check) instead of running in full: every
// public connection makes the client open a fresh proxy connection to the same server.
class TlsSessionCache {
 public:
  struct Free {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  using SessionPtr = std::unique_ptr<SSL_SESSION, Free>;

  // Makes `context` keep the sessions its client connections receive in this cache, which must
  // outlive it.
  void Attach(SSL_CTX* context);
  // A copy of the session to offer, or null.
  SessionPtr Latest() const;

 private:
  static int onNewSession(SSL* ssl, SSL_SESSION* session);

  mutable std::mutex mutex_;
  SessionPtr latest_;
};

// Sets on `context` everything a host's OpenSSL configuration could otherwise slow down or weaken
// for us: the key-exchange groups (X25519 first: a host that puts P-384 first makes every
// handshake run the generic P-384 code, some 3 ms of CPU on each side), the TLS 1.3 suites and
// TLS 1.2 ciphers, the signature algorithms, the protocol versions, the security level, session
// tickets and the unsafe legacy options. The host's system_default section is applied when a
// context is created, so this runs right after that, on every context we make, client or server.
// Throws std::runtime_error if this OpenSSL lacks one of the algorithms (a build fault).
void SetOwnTlsSettings(SSL_CTX* context);

struct TlsConfig {
  // Trusted roots, verification mode, certificates (for a server).
  std::shared_ptr<boost::asio::ssl::context> context;
  // A client checks the peer's certificate against this name (a host name or an IP address)
  // and sends it as SNI when it is a host name. Empty for a server.
  std::string serverName;
  // Sessions for the context's clients to resume, or none. The context points at it; every
  // connection holds its config as long as its TLS layer lives, so no handshake outlives it.
  std::shared_ptr<TlsSessionCache> sessions;
};

}  // namespace kelvo::conn
