#include "conn/errors.hpp"

#include <string>

#include "conn/error_category.hpp"

namespace kelvo::conn {

namespace {

std::string describe(int value) {
  switch (static_cast<Errc>(value)) {
    case Errc::eof: return "EOF";
    case Errc::unexpected_eof: return "unexpected EOF";
    case Errc::short_write: return "short write";
    case Errc::timeout: return "i/o timeout";
    case Errc::closed: return "use of closed network connection";
    case Errc::http_timeout: return "time out";
  }
  return "conn error " + std::to_string(value);
}

}  // namespace

const boost::system::error_category& ErrorCategory() noexcept {
  static const TextCategory category("conn", describe);
  return category;
}

}  // namespace kelvo::conn
