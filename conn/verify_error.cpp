#include "conn/verify_error.hpp"

#include <openssl/x509.h>

#include <string>

namespace kelvo::conn {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "x509"; }

  std::string message(int value) const override {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(value);
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& VerifyCategory() noexcept {
  static const Category category;
  return category;
}

}  // namespace kelvo::conn
