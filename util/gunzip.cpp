#include "util/gunzip.hpp"

#include "util/format.hpp"
#include "util/inflater.hpp"

namespace kelvo::util {

namespace {

// zlib's message for a damaged stream, in the words the gzip reader's users know.
std::string reason(const Inflater& inflater) {
  const std::string_view message = inflater.Message();
  if (message == "incorrect header check" || message == "unknown compression method" ||
      message == "unknown header flags set" || message == "header crc mismatch") {
    return "gzip: invalid header";
  }
  if (message == "incorrect data check" || message == "incorrect length check") {
    return "gzip: invalid checksum";
  }
  return util::Sprintf("flate: corrupt input (%s)", message.empty() ? "?" : message);
}

}  // namespace

std::expected<std::string, util::Error> Gunzip(std::string_view data, std::size_t limit) {
  if (data.empty()) return std::unexpected(util::Error("EOF"));
  Inflater inflater(Inflater::Framing::kGzip, data);
  std::string out;
  for (;;) {
    const Inflater::Step step = inflater.Next(out, limit);
    if (step.full) return std::unexpected(util::Errorf("gzip: content larger than %d bytes", limit));
    switch (step.status) {
      case Inflater::Status::kMore:
        break;
      case Inflater::Status::kEnd:
        if (!step.inputLeft) return out;
        inflater.NextMember();  // another member follows, or bytes that fail as a header
        break;
      case Inflater::Status::kNoProgress:
        if (!step.inputLeft) return std::unexpected(util::Error("unexpected EOF"));
        break;
      case Inflater::Status::kNeedsDict:
      case Inflater::Status::kCorrupt:
        return std::unexpected(util::Error(reason(inflater)));
    }
  }
}

}  // namespace kelvo::util
