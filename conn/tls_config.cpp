#include "conn/tls_config.hpp"

#include <openssl/err.h>

#include <stdexcept>
#include <string>

namespace kelvo::conn {

namespace {

// asio keeps its own callbacks in the context's app data: the cache has a slot of its own.
int cacheSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// What OpenSSL refused, for the fault's message.
[[noreturn]] void refused(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  throw std::runtime_error(std::string("TLS settings: ") + what + " refused" +
                           (reason ? std::string(": ") + reason : std::string()));
}

// X25519 costs a fraction of the NIST curves' generic code; P-256 has fast code of its own.
constexpr const char* kGroups = "X25519:P-256:P-384";
// The AEAD suites only. MIPS cores have no AES instructions, and ChaCha20-Poly1305 costs about
// half of AES-GCM there, so it comes first; elsewhere AES-GCM, which the CPUs do in hardware.
#if defined(__mips__)
constexpr const char* kTls13Suites =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
#else
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
#endif
// Handshake and certificate signatures: no SHA-1, no MD5.
constexpr const char* kSignatureAlgorithms =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "rsa_pss_pss_sha256:rsa_pss_pss_sha384:rsa_pss_pss_sha512:"
    "RSA+SHA256:RSA+SHA384:RSA+SHA512";

}  // namespace

void SetOwnTlsSettings(SSL_CTX* context) {
  if (SSL_CTX_set1_groups_list(context, kGroups) != 1) refused("groups");
  if (SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1) refused("TLS 1.3 suites");
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1) refused("TLS 1.2 ciphers");
  if (SSL_CTX_set1_sigalgs_list(context, kSignatureAlgorithms) != 1) refused("signature algorithms");
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(context, 0) != 1) {
    refused("protocol versions");
  }
  // Level 2: keys of 112 bits' strength at least (RSA 2048, P-256), as Debian's own default.
  SSL_CTX_set_security_level(context, 2);
  // Tickets are what lets a new proxy connection resume; compression and the legacy
  // renegotiation options only weaken.
  SSL_CTX_clear_options(context, SSL_OP_NO_TICKET | SSL_OP_LEGACY_SERVER_CONNECT |
                                     SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);
}

void TlsSessionCache::Attach(SSL_CTX* context) {
  SSL_CTX_set_ex_data(context, cacheSlot(), this);
  // Clients keep no cache inside OpenSSL: only the callback sees new sessions.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(context, &TlsSessionCache::onNewSession);
}

TlsSessionCache::SessionPtr TlsSessionCache::Latest() const {
  std::lock_guard lock(mutex_);
  if (!latest_ || SSL_SESSION_is_resumable(latest_.get()) != 1) return nullptr;
  // A copy of its own for each connection: a shared session would be read by one connection's
  // handshake while another thread's new session replaces it here, with nothing but OpenSSL's
  // reference count between them (ThreadSanitizer reported it).
  return SessionPtr(SSL_SESSION_dup(latest_.get()));
}

int TlsSessionCache::onNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<TlsSessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cacheSlot()));
  if (cache == nullptr) return 0;
  // A copy: the connection's own session is marked unusable when the connection ends without
  // a closing alert, which is how proxy connections usually end.
  SessionPtr copy(SSL_SESSION_dup(session));
  if (!copy) return 0;
  std::lock_guard lock(cache->mutex_);
  cache->latest_ = std::move(copy);
  return 0;  // the connection keeps its reference
}

}  // namespace kelvo::conn
