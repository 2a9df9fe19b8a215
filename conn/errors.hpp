// Connection errors with the texts users know: "EOF", "i/o timeout", ...
#pragma once

#include <boost/system/error_code.hpp>
#include <type_traits>

namespace kelvo::conn {

enum class Errc {
  eof = 1,         // "EOF": the peer ended the stream
  unexpected_eof,  // "unexpected EOF": the stream ended inside a fixed-size read
  short_write,     // "short write"
  timeout,         // "i/o timeout": a deadline passed
  closed,          // "use of closed network connection"
  http_timeout,    // "time out": an HTTP connection's idle limit passed
};

const boost::system::error_category& ErrorCategory() noexcept;

inline boost::system::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), ErrorCategory()};
}

}  // namespace kelvo::conn

template <>
struct boost::system::is_error_code_enum<kelvo::conn::Errc> : std::true_type {};
