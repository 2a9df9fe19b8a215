#include "conn/tls_config.hpp"

namespace kelvo::conn {

namespace {

// asio keeps its own callbacks in the context's app data: the cache has a slot of its own.
int cacheSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

}  // namespace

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
