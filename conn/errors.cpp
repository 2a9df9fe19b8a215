#include "conn/errors.hpp"

#include <string>

namespace kelvo::conn {

namespace {

// Boost's category base has a protected, non-virtual destructor by design: categories are
// static objects, never deleted through the base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "conn"; }

  std::string message(int value) const override {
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
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& ErrorCategory() noexcept {
  static const Category category;
  return category;
}

}  // namespace kelvo::conn
