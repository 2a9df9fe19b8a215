#include "proto/content_coding.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "util/format.hpp"
#include "util/inflater.hpp"
#include "util/strings.hpp"

namespace kelvo::proto {
namespace {

enum class Coding { gzip, deflate, br };

// How one layer's decoding ended.
enum class Stop {
  end,    // the stream ended where the input did
  limit,  // output reached the limit
  cut,    // the input ended inside the stream
  error,  // the stream is damaged
};

struct Layer {
  std::string out;
  Stop stop = Stop::end;
  std::string error;  // Stop::error only
};

std::optional<Coding> codingNamed(std::string_view name) {
  if (util::EqualFold(name, "gzip") || util::EqualFold(name, "x-gzip")) return Coding::gzip;
  if (util::EqualFold(name, "deflate")) return Coding::deflate;
  if (util::EqualFold(name, "br")) return Coding::br;
  return std::nullopt;
}

// 1234567 -> "1,234,567", as the page writes sizes.
std::string grouped(std::size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Appends up to `room` bytes of `chunk`; false once the output would pass its limit.
bool keep(std::string& out, const char* chunk, std::size_t produced, std::size_t limit) {
  const std::size_t room = limit - out.size();
  out.append(chunk, std::min(produced, room));
  return produced <= room;
}

// A zlib header: deflate method, a window zlib knows, and the check bits right. Anything else
// under "deflate" is taken for raw deflate, as browsers do.
bool zlibHeader(std::string_view in) {
  if (in.size() < 2) return true;  // too short to tell: zlib reports the cut
  const auto b0 = static_cast<unsigned char>(in[0]);
  const auto b1 = static_cast<unsigned char>(in[1]);
  return (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
}

Layer inflateLayer(std::string_view in, Coding coding, std::size_t limit) {
  using util::Inflater;
  const bool gzip = coding == Coding::gzip;
  const auto framing = gzip              ? Inflater::Framing::kGzip
                       : zlibHeader(in) ? Inflater::Framing::kZlib
                                        : Inflater::Framing::kRaw;
  const std::string_view name = gzip ? "gzip" : "deflate";
  Inflater inflater(framing, in);
  Layer layer;
  for (;;) {
    const Inflater::Step step = inflater.Next(layer.out, limit);
    if (step.full) {
      layer.stop = Stop::limit;
      return layer;
    }
    switch (step.status) {
      case Inflater::Status::kMore:
        break;
      case Inflater::Status::kEnd:
        if (!step.inputLeft) return layer;
        if (!gzip) {
          layer.stop = Stop::error;
          layer.error = "deflate: data after the end of the stream";
          return layer;
        }
        inflater.NextMember();  // another member follows, or bytes that fail as a header
        break;
      case Inflater::Status::kNoProgress:
        layer.stop = step.inputLeft ? Stop::error : Stop::cut;
        layer.error = util::Sprintf("%s: unexpected EOF", name);
        return layer;
      case Inflater::Status::kNeedsDict:
        layer.stop = Stop::error;
        layer.error = "deflate: the stream needs a preset dictionary";
        return layer;
      case Inflater::Status::kCorrupt: {
        const std::string_view message = inflater.Message();
        layer.stop = Stop::error;
        layer.error =
            util::Sprintf("%s: corrupt input (%s)", name, message.empty() ? "?" : message);
        return layer;
      }
    }
  }
}

struct BrotliFree {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

Layer brotliLayer(std::string_view in, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, BrotliFree> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) throw std::bad_alloc();
  std::size_t availIn = in.size();
  const auto* nextIn = reinterpret_cast<const std::uint8_t*>(in.data());
  Layer layer;
  std::array<std::uint8_t, 16384> chunk;
  for (;;) {
    std::size_t availOut = chunk.size();
    std::uint8_t* nextOut = chunk.data();
    const auto rc =
        BrotliDecoderDecompressStream(state.get(), &availIn, &nextIn, &availOut, &nextOut, nullptr);
    if (!keep(layer.out, reinterpret_cast<const char*>(chunk.data()), chunk.size() - availOut,
              limit)) {
      layer.stop = Stop::limit;
      return layer;
    }
    switch (rc) {
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (availIn > 0) {
          layer.stop = Stop::error;
          layer.error = "br: data after the end of the stream";
        }
        return layer;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        layer.stop = Stop::cut;
        layer.error = "br: unexpected EOF";
        return layer;
      default:
        layer.stop = Stop::error;
        layer.error =
            util::Sprintf("br: corrupt input (%s)",
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
        return layer;
    }
  }
}

// The codings a message lists, in the order they were applied.
struct CodingList {
  std::vector<Coding> codings;         // identity left out
  std::string label;                   // the names as listed, for the note
  std::optional<std::string> unknown;  // the first name not known
};

CodingList parseCodings(std::span<const std::string> encodings) {
  CodingList list;
  for (const auto& value : encodings) {
    for (std::string_view rest = value; !rest.empty();) {
      const auto comma = rest.find(',');
      const auto name = util::TrimSpace(rest.substr(0, comma), " \t");
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (name.empty()) continue;
      if (!list.label.empty()) list.label += ", ";
      list.label += name;
      if (util::EqualFold(name, "identity")) continue;
      if (const auto coding = codingNamed(name)) {
        list.codings.push_back(*coding);
      } else if (!list.unknown) {
        list.unknown = std::string(name);
      }
    }
  }
  return list;
}

}  // namespace

DecodedContent DecodeContent(std::span<const std::string> encodings, std::string_view body,
                             bool cut, std::size_t limit) {
  limit = std::min(limit, kDecodedCap);
  const auto [codings, label, unknown] = parseCodings(encodings);

  DecodedContent result;
  if ((codings.empty() && !unknown) || body.empty()) return result;
  if (unknown) {
    result.Note =
        util::Sprintf("%s: not decoded (unknown coding %s)", label, util::Quote(*unknown));
    return result;
  }
  if (codings.size() > kMaxCodings) {
    result.Note = util::Sprintf("%s: not decoded (more than %d codings)", label, kMaxCodings);
    return result;
  }

  // The last coding applied is undone first; each layer decodes what the one before gave.
  std::string current(body);
  Stop stop = Stop::end;
  std::string error;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    Layer layer =
        *it == Coding::br ? brotliLayer(current, limit) : inflateLayer(current, *it, limit);
    current = std::move(layer.out);
    // An inner layer meets the end its outer layer stopped at as a cut, not as its own fault.
    const bool ownStop = layer.stop == Stop::limit || layer.stop == Stop::error;
    if (layer.stop != Stop::end && (stop == Stop::end || ownStop)) {
      stop = layer.stop;
      error = std::move(layer.error);
    }
    if (current.empty() && stop != Stop::end) break;
  }

  if (current.empty() && stop == Stop::error) {
    result.Note = util::Sprintf("%s: not decoded (%s)", label, error);
    return result;
  }
  result.Decoded = true;
  result.Note =
      util::Sprintf("%s, %s -> %s bytes", label, grouped(body.size()), grouped(current.size()));
  switch (stop) {
    case Stop::end:
      result.Whole = true;
      break;
    case Stop::limit:
      result.Note += util::Sprintf("; decoding stopped at %s bytes", grouped(limit));
      break;
    case Stop::cut:
      result.Note += cut ? std::string("; body cut by the capture: decoded part only")
                         : util::Sprintf("; stopped by an error: %s", error);
      break;
    case Stop::error:
      result.Note += util::Sprintf("; stopped by an error: %s", error);
      break;
  }
  result.Bytes = std::move(current);
  return result;
}

}  // namespace kelvo::proto
