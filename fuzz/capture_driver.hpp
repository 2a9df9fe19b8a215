// Drives an HttpCapture as a connection pair does: request bytes through Written, response bytes
// through Read, each side in its own task and in the given pieces, on one single-threaded
// io_context with no timers, so a run is deterministic. The response stream ends after the
// request side has written everything (or once nothing else can move).
#pragma once

#include <string>
#include <vector>

namespace kelvo::fuzz {

struct CaptureOutcome {
  // One entry per published transaction, in order of first publication: request, response,
  // and how often it was published.
  std::vector<std::string> transactions;
  // Both feeding tasks came to their end before the capture was closed.
  bool finished = false;
};

CaptureOutcome RunCapture(const std::vector<std::string>& requestPieces,
                          const std::vector<std::string>& responsePieces);

// Runs the capture with the pieces and with each side in one piece, and fails when the two
// runs publish differently or when the split run does not finish.
void CheckCapture(const std::string& requests, const std::string& responses,
                  const std::vector<std::size_t>& requestSizes,
                  const std::vector<std::size_t>& responseSizes);

}  // namespace kelvo::fuzz
