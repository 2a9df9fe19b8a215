// printf-style formatting with the verbs and fault forms of Go's fmt package, so that message
// texts keep their placeholders exactly as written (%v, %q, %x, %-24s, %.2f, ...).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace kelvo::util {

// One argument of a format call. It borrows texts and lists from the caller, so it must not
// outlive the call that made it (Sprintf and the loggers take care of that).
class FmtArg {
 public:
  using Time = std::chrono::system_clock::time_point;
  struct Nil {};
  struct Strings {
    const std::vector<std::string>* items;
  };
  // A text the argument owns: an error's message or a Stringer's String(). %v, %s, %q and %x
  // format it as a text; the other verbs report the argument's type.
  struct OwnedText {
    std::string text;
  };
  using Value = std::variant<Nil, bool, std::int64_t, std::uint64_t, double, std::string_view,
                             OwnedText, Strings, Time>;

  FmtArg(std::nullptr_t) : value_(Nil{}), type_("<nil>") {}
  FmtArg(std::nullopt_t) : value_(Nil{}), type_("<nil>") {}
  FmtArg(bool b) : value_(b), type_("bool") {}
  FmtArg(char c) : value_(static_cast<std::int64_t>(c)), type_("int8") {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char>)
  FmtArg(T v) : value_(static_cast<std::int64_t>(v)), type_(signedName<T>()) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : value_(static_cast<std::uint64_t>(v)), type_(unsignedName<T>()) {}
  FmtArg(double d) : value_(d), type_("float64") {}
  FmtArg(float f) : value_(static_cast<double>(f)), type_("float32") {}
  FmtArg(const char* s) : value_(std::string_view(s)), type_("string") {}
  FmtArg(std::string_view s) : value_(s), type_("string") {}
  FmtArg(const std::string& s) : value_(std::string_view(s)), type_("string") {}
  FmtArg(const std::vector<std::string>& v) : value_(Strings{&v}), type_("[]string") {}
  FmtArg(const Error& e) : value_(OwnedText{e.Message()}), type_("error") {}
  FmtArg(const std::error_code& ec) : value_(OwnedText{ec.message()}), type_("error") {}
  FmtArg(const std::exception& e) : value_(OwnedText{e.what()}), type_("error") {}
  FmtArg(Time t) : value_(t), type_("time.Time") {}
  // Anything with a String() member prints as that text.
  template <class T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& t) : value_(OwnedText{t.String()}), type_("stringer") {}
  // An absent value prints as <nil>, a present one as itself.
  template <class T>
  FmtArg(const std::optional<T>& o) : FmtArg(o ? FmtArg(*o) : FmtArg(nullptr)) {}

  const Value& value() const noexcept { return value_; }
  // The type's name as the %! fault forms print it (int, string, []string, ...).
  std::string_view type_name() const noexcept { return type_; }

 private:
  template <class T>
  static constexpr std::string_view signedName() {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else return "int";
  }
  template <class T>
  static constexpr std::string_view unsignedName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }

  Value value_;
  std::string_view type_;
};

// Formats `format` with `args` by Go's rules; faults are printed in place, never thrown.
std::string Format(std::string_view format, std::span<const FmtArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Format(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return Format(format, list);
  }
}

// The default text form of one value, as %v prints it.
std::string ToText(const FmtArg& arg);

// Go's %q of a text: double quotes with backslash escapes.
std::string Quote(std::string_view text);

// A point in time in the long local form: 2006-01-02 15:04:05.999999999 -0700 MST.
std::string FormatLocalTime(FmtArg::Time t);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

}  // namespace kelvo::util
