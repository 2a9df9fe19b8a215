#include "conn/verify_error.hpp"

#include <openssl/x509.h>

#include <string>

#include "conn/error_category.hpp"

namespace kelvo::conn {

namespace {

std::string describe(int value) {
  return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(value);
}

}  // namespace

const boost::system::error_category& VerifyCategory() noexcept {
  static const TextCategory category("x509", describe);
  return category;
}

}  // namespace kelvo::conn
