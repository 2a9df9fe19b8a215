// Certificates made in memory for the TLS tests: a CA and a server certificate it signs, valid
// for 127.0.0.1 and localhost. Header-only: the test folder compiles only *_test.cpp files.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "conn/tls_config.hpp"

namespace kelvo::conn::testing {

// The CA's key is not kept, so nothing more can be signed by this CA once makePki has returned.
struct TestPki {
  std::string caCert;      // PEM
  std::string serverCert;  // PEM, signed by the CA
  std::string serverKey;   // PEM
};

namespace detail {

// These deleters let unique_ptr release the OpenSSL objects even when a later check throws halfway
// through.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Turns an OpenSSL failure into an exception, so no half-made certificate gets as far as a test.
inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

inline Key newKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

inline void addExtension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
  // The value is in OpenSSL's configuration syntax, where a leading "critical," marks the
  // extension as critical.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // Position -1 appends. The certificate takes a copy, so the extension made here must still be
  // freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by `issuer` (itself when null).
inline Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                    long serial, const char* subjectAltNames) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Offsets are in seconds from now: valid since an hour ago, which tolerates a clock slightly
  // behind, and for the next 24 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate takes its own subject as issuer, so the subject must be filled in
  // before this line.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // Null alternative names select a CA, which may sign certificates; otherwise the result is a
  // server certificate that may not.
  if (subjectAltNames == nullptr) {
    addExtension(cert.get(), ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), ctx, NID_basic_constraints, "CA:FALSE");
    addExtension(cert.get(), ctx, NID_subject_alt_name, subjectAltNames);
    addExtension(cert.get(), ctx, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, hence the test for more than zero.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  // `data` is set to point into the BIO's own memory, so the text is copied out before the
  // caller's Bio frees it.
  const long n = BIO_ctrl(bio, BIO_CTRL_INFO, 0, static_cast<void*>(&data));
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string certPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM of a certificate");
  return bioText(bio.get());
}

inline std::string keyPem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // With no cipher given the key is written unencrypted, so loading it needs no password.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM of a key");
  return bioText(bio.get());
}

// The CA comes first because its subject and key go into the server certificate. The serials 1 and
// 2 keep the two certificates of this issuer distinct.
inline TestPki makePki() {
  const Key caKey = newKey();
  const Cert ca = newCert(caKey.get(), "kelvo test CA", nullptr, caKey.get(), 1, nullptr);
  const Key serverKey = newKey();
  const Cert server = newCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2,
                              "IP:127.0.0.1,DNS:localhost");
  return TestPki{certPem(ca.get()), certPem(server.get()), keyPem(serverKey.get())};
}

}  // namespace detail

// Made once per test program.
inline const TestPki& Pki() {
  // Initialisation of a local static is thread-safe, so servers on other threads may call this
  // too. If makePki throws, the next call tries again.
  static const TestPki pki = detail::makePki();
  return pki;
}

// A server context presenting the test server certificate.
inline std::shared_ptr<boost::asio::ssl::context> ServerContext() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  // The certificate goes in before the key, so that OpenSSL can check that the two belong
  // together. Only the server's own certificate is presented; the CA's reaches clients through
  // ClientContext.
  ctx->use_certificate_chain(boost::asio::buffer(Pki().serverCert));
  ctx->use_private_key(boost::asio::buffer(Pki().serverKey), boost::asio::ssl::context::pem);
  return ctx;
}

// A client context that trusts the test CA only.
inline std::shared_ptr<boost::asio::ssl::context> ClientContext() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  ctx->add_certificate_authority(boost::asio::buffer(Pki().caCert));
  return ctx;
}

// Each call builds a new context, so configurations share only the certificates from Pki().
inline std::shared_ptr<const TlsConfig> ServerTls() {
  return std::make_shared<const TlsConfig>(TlsConfig{ServerContext(), "", nullptr});
}

inline std::shared_ptr<const TlsConfig> ClientTls(std::string serverName) {
  return std::make_shared<const TlsConfig>(TlsConfig{ClientContext(), std::move(serverName), nullptr});
}

}  // namespace kelvo::conn::testing
