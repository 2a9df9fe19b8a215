// The inspector's full-text search over stored transactions: the request line and host, the
// header names and values of both messages and their kept bodies (decoded where they carry a
// content coding), ASCII letters in any case.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "proto/http_txn.hpp"

namespace kelvo::views::web {

class TxnSearch {
 public:
  // An empty text matches every transaction.
  explicit TxnSearch(std::string_view text);

  bool Matches(const proto::HttpTxn& txn) const;
  // Whether `hay` holds the text.
  bool In(std::string_view hay) const;

 private:
  bool inHeader(const proto::HttpHeader& header) const;
  bool inBody(const proto::HttpHeader& header, std::string_view body, bool truncated) const;

  std::string folded_;  // the text, ASCII letters lower-cased
  std::array<std::size_t, 256> skip_{};
};

}  // namespace kelvo::views::web
