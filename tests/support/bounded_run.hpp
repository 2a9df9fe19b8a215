// Runs one coroutine to its end, but never longer than a bound: a test that must show that the
// code under test does not hang gets nothing back instead of waiting forever.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace kelvo::testing {

// Far above what any in-memory run takes, so only a real hang reaches it.
inline constexpr std::chrono::seconds kHangBound{10};

// `task`'s result, or nothing when it had not ended within `bound`; its exception is rethrown.
template <class T>
std::optional<T> RunBounded(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                            std::chrono::steady_clock::duration bound = kHangBound) {
  // Shared with the handler: a task that hung may still end in a later run of `io`.
  struct Outcome {
    std::optional<T> result;
    std::exception_ptr failure;
  };
  auto outcome = std::make_shared<Outcome>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e, T value) {
    outcome->failure = e;
    if (!e) outcome->result.emplace(std::move(value));
  });
  io.restart();
  io.run_for(bound);
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  return std::move(outcome->result);
}

}  // namespace kelvo::testing
