// What a TLS layer moves its records through: a non-blocking byte stream that never waits. When
// it cannot go on, it says which readiness of the socket at the bottom it waits for; the
// connection's coroutines do the waiting.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

namespace kelvo::conn {

// The readiness of the bottom socket an operation waits for.
enum class TlsWait { none, read, write };

// One non-blocking attempt: n bytes moved; or none, with either a wait (try again once the
// socket is ready) or an error (end of stream: conn::Errc::eof).
struct TlsStep {
  std::size_t n = 0;
  boost::system::error_code ec;
  TlsWait wait = TlsWait::none;
};

class TlsTransport {
 public:
  virtual ~TlsTransport() = default;
  virtual TlsStep ReadSome(std::span<char> into) = 0;
  virtual TlsStep WriteSome(std::span<const char> data) = 0;
};

}  // namespace kelvo::conn
