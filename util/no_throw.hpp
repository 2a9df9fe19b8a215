// The completion token of a coroutine that takes an operation's failure as a value:
// `auto [ec, n] = co_await socket.async_read_some(buffer, util::kNoThrow);`
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo::util {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kelvo::util
