// An expected failure (I/O, parse, refusal) as a value carrying its formatted message.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace kelvo::util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& Message() const noexcept { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// "error or none" of an operation that has no other result.
using MaybeError = std::optional<Error>;

}  // namespace kelvo::util
