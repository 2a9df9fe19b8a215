#include "util/inflater.hpp"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>

namespace kelvo::util {

struct Inflater::Stream {
  z_stream z{};
  std::array<char, 16384> chunk;
};

namespace {

int windowBits(Inflater::Framing framing) {
  switch (framing) {
    case Inflater::Framing::kGzip:
      return 16 + MAX_WBITS;
    case Inflater::Framing::kZlib:
      return MAX_WBITS;
    case Inflater::Framing::kRaw:
      break;
  }
  return -MAX_WBITS;
}

}  // namespace

Inflater::Inflater(Framing framing, std::string_view input)
    : stream_(std::make_unique<Stream>()), unread_(input) {
  if (inflateInit2(&stream_->z, windowBits(framing)) != Z_OK) throw std::bad_alloc();
}

Inflater::~Inflater() { inflateEnd(&stream_->z); }

Inflater::Step Inflater::Next(std::string& out, std::size_t limit) {
  z_stream& z = stream_->z;
  if (z.avail_in == 0 && !unread_.empty()) {
    const auto n = std::min<std::size_t>(unread_.size(), UINT_MAX);
    z.next_in = reinterpret_cast<const Bytef*>(unread_.data());
    z.avail_in = static_cast<uInt>(n);
    unread_.remove_prefix(n);
  }
  auto& chunk = stream_->chunk;
  z.next_out = reinterpret_cast<Bytef*>(chunk.data());
  z.avail_out = static_cast<uInt>(chunk.size());
  const int rc = inflate(&z, Z_NO_FLUSH);
  const std::size_t produced = chunk.size() - z.avail_out;
  const std::size_t room = limit > out.size() ? limit - out.size() : 0;
  out.append(chunk.data(), std::min(produced, room));

  Step step{Status::kMore, produced > room, z.avail_in > 0 || !unread_.empty()};
  switch (rc) {
    case Z_OK:
      break;
    case Z_STREAM_END:
      step.status = Status::kEnd;
      break;
    case Z_BUF_ERROR:
      step.status = Status::kNoProgress;
      break;
    case Z_MEM_ERROR:
      throw std::bad_alloc();
    case Z_NEED_DICT:
      step.status = Status::kNeedsDict;
      break;
    default:
      step.status = Status::kCorrupt;
      break;
  }
  return step;
}

void Inflater::NextMember() { inflateReset(&stream_->z); }

std::string_view Inflater::Message() const {
  return stream_->z.msg ? std::string_view(stream_->z.msg) : std::string_view();
}

}  // namespace kelvo::util
