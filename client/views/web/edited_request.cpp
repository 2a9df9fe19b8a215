#include "client/views/web/edited_request.hpp"

#include <any>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>

#include "proto/dump_request.hpp"
#include "proto/http_pairing.hpp"

namespace kelvo::views::web {
namespace {

// The head's lines end in CRLF, as the parser wants, also where a text box gave bare line feeds;
// the body is left as it is.
std::string withCrlfHead(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) break;
    std::string_view line = text.substr(at, lf - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line).append("\r\n");
    at = lf + 1;
    if (line.empty()) break;  // the blank line: the body follows
  }
  out.append(text.substr(at));
  return out;
}

// Whether the text is one request and nothing after it, and whole: the capture's reader would
// take a second request as pipelined and wait for an answer before reading it.
enum class Framing { kOne, kPartial, kMore };

Framing framingOf(std::string_view request) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  parser.header_limit(static_cast<std::uint32_t>(kEditedRequestLimit));
  parser.body_limit(kEditedRequestLimit);
  boost::system::error_code ec;
  std::size_t used = 0;
  while (used < request.size() && !parser.is_done()) {
    const std::size_t n =
        parser.put(boost::asio::buffer(request.data() + used, request.size() - used), ec);
    if (ec || n == 0) return Framing::kPartial;
    used += n;
  }
  if (!parser.is_done()) return Framing::kPartial;
  return used < request.size() ? Framing::kMore : Framing::kOne;
}

}  // namespace

std::expected<std::string, std::string> PrepareEditedRequest(std::string_view text) {
  using Kind = proto::HttpPairing::Action::Kind;
  if (text.size() > kEditedRequestLimit) {
    return std::unexpected("the edited request is over 1 MiB (" + std::to_string(text.size()) +
                           " bytes)");
  }
  if (text.empty()) return std::unexpected("the edited request is empty");
  proto::HttpPairing reader{std::any{}};
  const std::string request = withCrlfHead(text);
  switch (framingOf(request)) {
    case Framing::kOne:
      break;
    case Framing::kMore:
      return std::unexpected("the edited text holds more than one request");
    case Framing::kPartial:
      return std::unexpected("the edited text is not one whole HTTP/1.1 request");
  }
  reader.Request(request);
  reader.End();
  std::shared_ptr<const proto::HttpRequest> parsed;
  int requests = 0;
  for (const auto& action : reader.Actions()) {
    if (action.kind == Kind::kRequestComplete) {
      ++requests;
      parsed = action.txn->Req;
    }
  }
  if (requests != 1 || !parsed || parsed->BodyTruncated) {
    return std::unexpected("the edited text is not one whole HTTP/1.1 request");
  }
  auto dumped = proto::DumpRequestOut(*parsed, true);
  if (!dumped) return std::unexpected(dumped.error().Message());
  return std::move(*dumped);
}

}  // namespace kelvo::views::web
