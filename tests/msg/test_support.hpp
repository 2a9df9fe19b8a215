// The fixture of the message tests: one io_context, an in-memory connection on it, and a way to
// run one operation to its end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <string>

#include "tests/support/memory_conn.hpp"

namespace kelvo::msg::testing {

// The frame of `body` with the length prefix it announces (by default its own size).
inline std::string Frame(std::string_view body, std::int64_t length) {
  std::string frame(8, '\0');
  auto value = static_cast<std::uint64_t>(length);
  for (auto& byte : frame) {
    byte = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return frame.append(body);
}

inline std::string Frame(std::string_view body) {
  return Frame(body, static_cast<std::int64_t>(body.size()));
}

class MsgTest : public ::testing::Test {
 protected:
  // Runs `operation` on the connection's context until everything has finished.
  template <class T>
  T Run(boost::asio::awaitable<T> operation) {
    auto result = boost::asio::co_spawn(context_, std::move(operation), boost::asio::use_future);
    context_.restart();
    context_.run();
    return result.get();
  }

  boost::asio::io_context context_;
  kelvo::testing::MemoryConn conn_{context_.get_executor()};
};

}  // namespace kelvo::msg::testing
