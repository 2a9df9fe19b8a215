// A peer's certificate refused by the chain or name check, as an error code whose text names
// OpenSSL's reason: "tls: failed to verify certificate: certificate has expired". The TLS layer
// reports every other failure in OpenSSL's own category ("certificate verify failed" alone says
// nothing a user can act on).
#pragma once

#include <boost/system/error_code.hpp>

namespace kelvo::conn {

const boost::system::error_category& VerifyCategory() noexcept;

// `result` is an X509_V_ERR_* value (SSL_get_verify_result).
inline boost::system::error_code VerifyError(long result) noexcept {
  return {static_cast<int>(result), VerifyCategory()};
}

}  // namespace kelvo::conn
