// One inspector page on the WebSocket route, once its upgrade request has passed the checks: the
// handshake, then every message of the broadcast to the page until it leaves, falls behind or
// takes no message for the write limit. The page has an outbox of its own, so the broadcast and
// the other pages never wait for its network. A page that falls behind is sent a resync marker
// in place of what it missed, then closed: it fetches its rows afresh and connects again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>

#include "client/views/web/server.hpp"
#include "log/logger.hpp"

namespace kelvo::views::web {

// A page that takes no more bytes of one message for this long is dropped (it can reload).
inline constexpr std::chrono::steady_clock::duration kPageWriteLimit = std::chrono::seconds(10);

// Serves the page on `stream` for the upgrade request `req`, on `conn`'s strand: the socket is
// `conn`'s while the page lasts, so that closing the connection ends the page. `writeLimit` is
// kPageWriteLimit but in tests.
boost::asio::awaitable<void> ServePageSession(
    HttpServer::Connection& conn, boost::beast::tcp_stream& stream,
    const boost::beast::http::request<boost::beast::http::string_body>& req,
    MessageBroadcast& messages, const log::PrefixLogger& logger,
    std::chrono::steady_clock::duration writeLimit = kPageWriteLimit);

}  // namespace kelvo::views::web
