// The capture's parsers and what they read, made into the records of a transaction: a message
// the strict parser read whole, or a head it refused as a lenient reading found it. No I/O.
#pragma once

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "proto/http_txn.hpp"
#include "proto/lenient_head.hpp"

namespace kelvo::proto {

namespace http = boost::beast::http;
using boost::system::error_code;

// A message body that keeps a bounded prefix of the bytes and counts them all.
struct PrefixBody {
  struct value_type {
    std::string bytes;
    bool truncated = false;
    std::uint64_t size = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        const std::size_t room = kBodyLimit - std::min(kBodyLimit, body_.bytes.size());
        const std::size_t keep = std::min(room, b.size());
        body_.bytes.append(static_cast<const char*>(b.data()), keep);
        if (keep < b.size()) body_.truncated = true;
        n += b.size();
      }
      body_.size += n;
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using RequestParser = http::request_parser<PrefixBody>;
using ResponseParser = http::response_parser<PrefixBody>;

// The request the parser read; the first `headerFields` fields are its header, any after them
// came as trailers. `targetRead` tells whether the target read as a URI.
ParsedRequest parsedRequest(const RequestParser& parser, std::size_t headerFields,
                            bool& targetRead);

// The response the parser read, its header being the first `headerFields` fields.
ParsedResponse parsedResponse(const ResponseParser& parser, std::size_t headerFields);

// A request the strict parser refused: what the service got, as a lenient reading found it.
void lenientRequest(const LenientHead& head, ParsedRequest& r);

void lenientResponse(const LenientHead& head, ParsedResponse& r);

template <class Body>
void keepBody(Body& record, PrefixBody::value_type&& body) {
  record.BodyBytes = std::move(body.bytes);
  record.BodyTruncated = body.truncated;
  record.BodySize = body.size;
}

}  // namespace kelvo::proto
