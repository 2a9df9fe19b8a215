/*
 * Feeds compressed and damaged input to Inflater and checks the status, flags and output its steps
 * give. One table runs through inflateAll, which repeats Next until the stream ends, fails or
 * fills its limit; the other tests call Next directly to look at the error text and at moving from
 * one gzip member to the next.
 */
#include "util/inflater.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/gzip.hpp"

namespace kelvo::util {
namespace {

using Status = Inflater::Status;

// The statuses of every step until one that is not kMore, and what came out.
struct Inflated {
  std::vector<Status> statuses;
  std::string out;
  // Each step overwrites both flags, so they describe the last step only, while statuses and out
  // build up over the run.
  bool full = false;
  bool inputLeft = false;
};

Inflated inflateAll(Inflater::Framing framing, std::string_view input, std::size_t limit) {
  Inflater inflater(framing, input);
  Inflated run;
  for (;;) {
    const Inflater::Step step = inflater.Next(run.out, limit);
    run.statuses.push_back(step.status);
    run.full = step.full;
    run.inputLeft = step.inputLeft;
    // Reaching the limit still reports kMore, so the status alone would not end the loop there:
    // the case with limit 1000 stops on full.
    if (step.status != Status::kMore || step.full) return run;
  }
}

TEST(Inflater, EachFramingAndHowAStepEnds) {
  // 100000 bytes lie between the two limits used below, 1000 and 1 << 20 (1048576), so the same
  // text serves the capped and the uncapped cases.
  const std::string text(100000, 'k');
  const std::string gzip = testing::Gzip(text);
  const std::string zlib = testing::Deflate(text, MAX_WBITS);
  const std::string raw = testing::Deflate(text, -MAX_WBITS);
  // A zlib header asking for a preset dictionary (FDICT set, check bits right) and its id.
  const std::string withDict("\x78\xbb\x00\x00\x00\x01", 6);
  // A gzip member ends in an 8-byte trailer, checksum then length. Cutting 4 bytes loses only the
  // length, so all the text still comes out but the end is not confirmed: kNoProgress, not kEnd.
  // Output that exactly fills the limit counts as ended, not as full.
  const struct {
    const char* name;
    Inflater::Framing framing;
    std::string input;
    std::size_t limit;
    Status last;
    std::size_t outSize;
    bool full;
    std::optional<bool> inputLeft;  // none: up to how much zlib takes in at once
  } cases[] = {
      {"gzip whole", Inflater::Framing::kGzip, gzip, 1 << 20, Status::kEnd, text.size(), false,
       false},
      {"zlib whole", Inflater::Framing::kZlib, zlib, 1 << 20, Status::kEnd, text.size(), false,
       false},
      {"raw whole", Inflater::Framing::kRaw, raw, 1 << 20, Status::kEnd, text.size(), false, false},
      {"gzip then more", Inflater::Framing::kGzip, gzip + "x", 1 << 20, Status::kEnd, text.size(),
       false, true},
      {"cut short", Inflater::Framing::kGzip, gzip.substr(0, gzip.size() - 4), 1 << 20,
       Status::kNoProgress, text.size(), false, false},
      {"over the limit", Inflater::Framing::kZlib, zlib, 1000, Status::kMore, 1000, true, {}},
      {"exactly the limit", Inflater::Framing::kZlib, zlib, text.size(), Status::kEnd, text.size(),
       false, false},
      {"damaged", Inflater::Framing::kGzip, "not gzip at all", 1 << 20, Status::kCorrupt, 0, false,
       true},
      {"preset dictionary", Inflater::Framing::kZlib, withDict, 1 << 20, Status::kNeedsDict, 0,
       false, false},
  };
  for (const auto& c : cases) {
    const Inflated run = inflateAll(c.framing, c.input, c.limit);
    EXPECT_EQ(run.statuses.back(), c.last) << c.name;
    EXPECT_EQ(run.out.size(), c.outSize) << c.name;
    EXPECT_EQ(run.out, text.substr(0, c.outSize)) << c.name;
    EXPECT_EQ(run.full, c.full) << c.name;
    if (c.inputLeft) {
      EXPECT_EQ(run.inputLeft, *c.inputLeft) << c.name;
    }
  }
}

TEST(Inflater, DamageIsNamedInZlibsWords) {
  Inflater inflater(Inflater::Framing::kGzip, "not gzip at all");
  std::string out;
  EXPECT_EQ(inflater.Next(out, 100).status, Status::kCorrupt);
  EXPECT_EQ(inflater.Message(), "incorrect header check");
}

TEST(Inflater, NextMemberReadsTheMembersOneAfterAnother) {
  const std::string input = testing::Gzip("one ") + testing::Gzip("two");
  Inflater inflater(Inflater::Framing::kGzip, input);
  std::string out;
  std::vector<Status> ends;
  // The cap of 10 steps turns a reader that stops advancing into a failed expectation instead of a
  // hang.
  for (int i = 0; i < 10 && ends.size() < 2; ++i) {
    const Inflater::Step step = inflater.Next(out, 100);
    if (step.status == Status::kEnd) {
      ends.push_back(step.status);
      // Only a member with input behind it is followed by another, so this runs after the first
      // end and not after the second. Both members append to the same out.
      if (step.inputLeft) inflater.NextMember();
    }
  }
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_EQ(out, "one two");
}

}  // namespace
}  // namespace kelvo::util
