// The head of an HTTP proxy's answer to CONNECT (status line and header lines), checked by the
// rules and with the error texts of the Go platform's HTTP response reader. It is fed one line
// at a time, without its line end, so it knows nothing of sockets.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kelvo::conn {

class ProxyResponse {
 public:
  // Takes the next line. The status line must read "HTTP/x.y code reason"; a header line needs a
  // name and a colon; lines that begin with a blank continue the previous header. The empty line
  // ends the head.
  util::MaybeError Line(std::string_view line);

  bool Done() const noexcept { return done_; }
  int StatusCode() const noexcept { return statusCode_; }
  // The code and the reason as the proxy sent them: "407 Proxy Authentication Required".
  const std::string& Status() const noexcept { return status_; }

 private:
  util::MaybeError statusLine(std::string_view line);
  util::MaybeError headerLine(std::string_view line);

  bool haveStatus_ = false;
  bool haveHeader_ = false;
  bool done_ = false;
  int statusCode_ = 0;
  std::string status_;
};

}  // namespace kelvo::conn
