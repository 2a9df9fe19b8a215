#include "client/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <climits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "client/assets/assets.hpp"

namespace kelvo::client {

namespace {

namespace ssl = boost::asio::ssl;

template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
struct OpenSslBytesFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using OpenSslBytes = std::unique_ptr<T, OpenSslBytesFree>;

// The reason of OpenSSL's latest error, and the queue emptied so it cannot leak into a later
// report.
std::string takeOpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return {};
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

// The bytes of the first PEM block of `pem`, of whatever type; text around blocks is skipped.
std::expected<std::string, util::Error> firstPemBlock(std::string_view pem) {
  if (pem.size() > INT_MAX) return std::unexpected(util::Error("Bad PEM data"));
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  char* type = nullptr;
  char* headers = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &type, &headers, &data, &length) != 1) {
    ERR_clear_error();
    return std::unexpected(util::Error("Bad PEM data"));
  }
  const OpenSslBytes<char> typeOwner(type);
  const OpenSslBytes<char> headersOwner(headers);
  const OpenSslBytes<unsigned char> dataOwner(data);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
}

// The first of the DER certificates that fill `der` one after another; every one must parse.
std::expected<X509Ptr, util::Error> firstCertificate(std::string_view der) {
  const auto malformed = [] {
    const std::string reason = takeOpenSslReason();
    return std::unexpected(util::Error(reason.empty() ? "x509: malformed certificate"
                                                      : "x509: malformed certificate: " + reason));
  };
  auto next = reinterpret_cast<const unsigned char*>(der.data());
  const auto end = next + der.size();
  X509Ptr first;
  while (next < end) {
    X509Ptr cert(d2i_X509(nullptr, &next, end - next));
    if (!cert) return malformed();
    if (!first) first = std::move(cert);
  }
  if (!first) return malformed();
  return first;
}

// A client context that checks the server's chain; every trusted certificate is an anchor in
// its own right, so a trusted intermediate CA needs no root above it.
std::shared_ptr<ssl::context> verifyingContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  conn::SetOwnTlsSettings(context->native_handle());
  context->set_verify_mode(ssl::verify_peer);
  X509_STORE_set_flags(SSL_CTX_get_cert_store(context->native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
  // Proxy connections mostly wait idle for a public user: their TLS record buffers (some 34 KiB
  // each) are given back while nothing is pending.
  SSL_CTX_set_mode(context->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return context;
}

// Every connection of the context goes to the tunnel server: one cache lets each new proxy
// connection resume the latest session.
std::shared_ptr<conn::TlsConfig> withSessionCache(std::shared_ptr<ssl::context> context) {
  auto config = std::make_shared<conn::TlsConfig>();
  config->sessions = std::make_shared<conn::TlsSessionCache>();
  config->sessions->Attach(context->native_handle());
  config->context = std::move(context);
  return config;
}

}  // namespace

std::expected<std::shared_ptr<conn::TlsConfig>, util::Error> LoadTLSConfig(
    const std::vector<std::string>& names) {
  return loadTLSConfig(names, [](const std::string& name) { return assets::Asset(name); });
}

std::expected<std::shared_ptr<conn::TlsConfig>, util::Error> LoadHostRootsTLSConfig() {
  auto context = verifyingContext();
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(util::Error(ec));
  return withSessionCache(std::move(context));
}

std::expected<std::shared_ptr<conn::TlsConfig>, util::Error> loadTLSConfig(
    const std::vector<std::string>& names, const ReadFile& read) {
  auto context = verifyingContext();
  X509_STORE* trusted = SSL_CTX_get_cert_store(context->native_handle());
  for (const auto& name : names) {
    auto content = read(name);
    if (!content) return std::unexpected(std::move(content.error()));
    // Only the first block counts: whatever follows it in the file is not trusted.
    auto der = firstPemBlock(*content);
    if (!der) return std::unexpected(std::move(der.error()));
    auto cert = firstCertificate(*der);
    if (!cert) return std::unexpected(std::move(cert.error()));
    if (X509_STORE_add_cert(trusted, cert->get()) != 1) {
      return std::unexpected(util::Error("x509: " + takeOpenSslReason()));
    }
  }
  return withSessionCache(std::move(context));
}

}  // namespace kelvo::client
