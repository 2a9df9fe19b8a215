#include "client/views/web/search_text.hpp"

#include <algorithm>

#include "util/base64.hpp"

namespace kelvo::views::web {
namespace {

void appendMessage(std::string& out, const std::optional<proto::HttpHeader>& header,
                   const SerializedBody& body) {
  if (header) {
    for (const auto& [name, values] : *header) {
      out += name;
      out += ": ";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += values[i];
      }
      out += '\n';
    }
  }
  out += BodySearchText(body);
  out += '\n';
}

}  // namespace

std::string BodySearchText(const SerializedBody& body) {
  if (!body.Decoded.empty()) return util::Base64Decode(body.Decoded).data;
  if (!body.Decoding.empty()) return {};
  return util::Base64Decode(body.Text).data;
}

std::string SearchText(const SerializedTxn& txn) {
  std::string out;
  appendMessage(out, txn.Req.Header, txn.Req.Body);
  appendMessage(out, txn.Resp.Header, txn.Resp.Body);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace kelvo::views::web
