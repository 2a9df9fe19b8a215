// A fault matrix: the same run repeated with one failure moved through every operation, as
// Beast's tests do with test::fail_count.
//
//   const std::size_t operations = kelvo::testing::FailMatrix(ec, [&](FailCount& failing) {
//     asio::io_context io;
//     MemoryConn connection(io.get_executor());
//     connection.SetFailCount(failing);
//     ...run the code under test, bounded (RunBounded)...
//     if (!failing.Fired()) { ...expect the clean result...; return; }
//     ...expect the failure reported...
//   });
#pragma once

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>

#include "tests/support/memory_conn.hpp"

namespace kelvo::testing {

// Far more operations than any run of a test makes: past it the code under test loops.
inline constexpr std::size_t kMaxFailMatrixOperations = 100000;

// Calls `run(failing)` with its k-th operation failing with `ec`, for k = 1, 2, ... until the
// run in which the failure never came (the code made fewer operations), or until a fatal test
// failure. Returns the number of operations of that clean run (0 after a fatal failure).
template <class Run>
std::size_t FailMatrix(boost::system::error_code ec, Run run) {
  for (std::size_t k = 1; k <= kMaxFailMatrixOperations; ++k) {
    SCOPED_TRACE("failing operation " + std::to_string(k) + " with " + ec.message());
    FailCount failing(k, ec);
    run(failing);
    if (::testing::Test::HasFatalFailure()) return 0;
    if (!failing.Fired()) return failing.Count();
  }
  ADD_FAILURE() << "still failing after " << kMaxFailMatrixOperations << " operations";
  return 0;
}

}  // namespace kelvo::testing
