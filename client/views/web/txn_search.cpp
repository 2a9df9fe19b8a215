#include "client/views/web/txn_search.hpp"

#include <algorithm>

#include "proto/content_coding.hpp"

namespace kelvo::views::web {

namespace {

constexpr unsigned char fold(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// A search decodes at most this much of a coded body: enough for the words a page shows first,
// and a search over a full store of coded bodies stays well under a second.
constexpr std::size_t kSearchDecodeLimit = 256 * 1024;

}  // namespace

TxnSearch::TxnSearch(std::string_view text) : folded_(text) {
  std::transform(folded_.begin(), folded_.end(), folded_.begin(),
                 [](char c) { return static_cast<char>(fold(static_cast<unsigned char>(c))); });
  // Horspool's table: how far the window may move when its last byte is this one. Both cases
  // of a letter move alike.
  skip_.fill(folded_.size());
  for (std::size_t i = 0; i + 1 < folded_.size(); ++i) {
    const auto c = static_cast<unsigned char>(folded_[i]);
    const std::size_t shift = folded_.size() - 1 - i;
    skip_[c] = shift;
    if (c >= 'a' && c <= 'z') skip_[c - 32] = shift;
  }
}

bool TxnSearch::In(std::string_view hay) const {
  const std::size_t n = folded_.size();
  if (n == 0) return true;
  const auto* text = reinterpret_cast<const unsigned char*>(hay.data());
  const auto* needle = reinterpret_cast<const unsigned char*>(folded_.data());
  for (std::size_t at = 0; at + n <= hay.size(); at += skip_[text[at + n - 1]]) {
    std::size_t i = n;
    while (i > 0 && fold(text[at + i - 1]) == needle[i - 1]) --i;
    if (i == 0) return true;
  }
  return false;
}

bool TxnSearch::inHeader(const proto::HttpHeader& header) const {
  for (const auto& [name, values] : header) {
    if (In(name)) return true;
    for (const auto& value : values) {
      if (In(value)) return true;
    }
  }
  return false;
}

bool TxnSearch::inBody(const proto::HttpHeader& header, std::string_view body,
                       bool truncated) const {
  const auto codings = header.find("Content-Encoding");
  if (codings == header.end() || codings->second.empty()) return In(body);
  const auto decoded = proto::DecodeContent(codings->second, body, truncated, kSearchDecodeLimit);
  // Coded bytes that could not be undone are no text to search.
  return decoded.Decoded && In(decoded.Bytes);
}

bool TxnSearch::Matches(const proto::HttpTxn& txn) const {
  if (folded_.empty()) return true;
  const proto::HttpRequest& request = *txn.Req;
  const proto::ParsedRequest& r = request.Request;
  if (In(r.method) || In(r.target) || In(r.url.path) || In(r.host) || inHeader(r.header) ||
      inHeader(r.trailer) || inBody(r.header, request.BodyBytes, request.BodyTruncated)) {
    return true;
  }
  const auto response = txn.Resp();
  if (!response) return false;
  const proto::ParsedResponse& p = response->Response;
  return In(p.status) || inHeader(p.header) || inHeader(p.trailer) ||
         inBody(p.header, response->BodyBytes, response->BodyTruncated);
}

}  // namespace kelvo::views::web
