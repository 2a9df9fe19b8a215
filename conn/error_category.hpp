// An error category of our own: a name and a function that gives each value's text. One static
// object per category, handed out by the function that names it (ErrorCategory, VerifyCategory).
#pragma once

#include <boost/system/error_category.hpp>
#include <string>

namespace kelvo::conn {

// Boost's category base has a protected, non-virtual destructor by design: categories are
// static objects, never deleted through the base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TextCategory final : public boost::system::error_category {
 public:
  using Describe = std::string (*)(int value);

  TextCategory(const char* name, Describe describe) noexcept : name_(name), describe_(describe) {}

  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override { return describe_(value); }

 private:
  const char* name_;
  Describe describe_;
};
#pragma GCC diagnostic pop

}  // namespace kelvo::conn
