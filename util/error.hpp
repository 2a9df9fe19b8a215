// An expected failure (I/O, parse, refusal) as a value carrying its formatted message, and the
// error code it came from where there was one, so that callers compare codes
// (`err.Code() == conn::Errc::closed`) instead of searching the text.
#pragma once

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <utility>

namespace kelvo::util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The message is the code's text, or one that names the failed step around it.
  explicit Error(boost::system::error_code code) : message_(code.message()), code_(code) {}
  Error(boost::system::error_code code, std::string message)
      : message_(std::move(message)), code_(code) {}

  const std::string& Message() const noexcept { return message_; }
  // Empty (false) for an error made from text alone.
  const boost::system::error_code& Code() const noexcept { return code_; }

  // Equal in message and code.
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  boost::system::error_code code_;
};

// "error or none" of an operation that has no other result.
using MaybeError = std::optional<Error>;

}  // namespace kelvo::util
