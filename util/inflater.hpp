// A zlib inflater over one input held in memory, driven one bounded step at a time: each step
// inflates into a fixed chunk and keeps no more of it than the caller's limit allows, so a small
// input cannot unpack into gigabytes. What a step's outcome means is the caller's to say.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo::util {

class Inflater {
 public:
  enum class Framing { kGzip, kZlib, kRaw };

  enum class Status {
    kMore,         // more is to come
    kEnd,          // the stream (for gzip: the member) ended
    kNoProgress,   // nothing could be done: at the end of the input, it ended inside the stream
    kNeedsDict,    // the stream needs a preset dictionary
    kCorrupt,      // the stream is damaged; Message() says how
  };

  struct Step {
    Status status;
    bool full;       // the output reached its limit: what came beyond it is left out
    bool inputLeft;  // input the inflater has not taken in yet
  };

  // `input` must outlive the inflater. Throws std::bad_alloc when zlib has no memory.
  Inflater(Framing framing, std::string_view input);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // One inflate call: appends what comes out to `out`, as long as `out` stays within `limit`.
  Step Next(std::string& out, std::size_t limit);
  // After a gzip member ended: the rest of the input is read as the next member.
  void NextMember();
  // zlib's own words for the last failure; empty when it gave none.
  std::string_view Message() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  std::string_view unread_;
};

}  // namespace kelvo::util
