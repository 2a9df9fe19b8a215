// A captured response in its wire form, as an HTTP/1.1 server writes it: the inspector shows
// these bytes as the response's raw text.
#pragma once

#include <string>
#include <string_view>

#include "proto/http_txn.hpp"

namespace kelvo::views::web {

// Status line ("HTTP/1.1 404 Not Found"), "Connection: close" when the exchange ends the
// connection, the body framing (Content-Length, or chunked with its Trailer line), the other
// headers sorted by name, one line per value, the blank line and the body (chunk-framed when
// chunked). `requestMethod` is that of the request it answers: a response to HEAD carries no
// body. Empty for a NoResponse record.
std::string DumpResponse(const proto::HttpResponse& response, std::string_view requestMethod);

}  // namespace kelvo::views::web
