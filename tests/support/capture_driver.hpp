// Drives the HTTP pairing machine as a connection pair does: request bytes and response bytes
// in the given pieces, the two directions interleaved piece by piece, then the end of the
// response stream and of the connection. No I/O and no io_context: a run is a few function
// calls, deterministic, and checks every action the machine gives.
#pragma once

#include <string>
#include <vector>

namespace kelvo::fuzz {

// In which order the two directions' pieces reach the machine.
enum class Interleave {
  kAlternate,        // request piece 1, response piece 1, request piece 2, ...
  kRequestsFirst,    // every request piece, then every response piece
  kResponsesFirst,   // every response piece (and the end of its stream), then every request piece
};

struct CaptureOutcome {
  // One entry per transaction, in order of first publication: request, response, and how
  // often it was published.
  std::vector<std::string> transactions;
  std::vector<std::string> log;  // the lines the machine asked for, in order
};

// Fails (Fail) on an action out of order: a second publication before the first, a third one,
// a first publication of one transaction before the second of the one before.
CaptureOutcome RunCapture(const std::vector<std::string>& requestPieces,
                          const std::vector<std::string>& responsePieces, Interleave order);

// Runs the machine with the pieces alternating and with each side whole in both orders, and
// fails when the runs publish differently.
void CheckCapture(const std::string& requests, const std::string& responses,
                  const std::vector<std::size_t>& requestSizes,
                  const std::vector<std::size_t>& responseSizes);

}  // namespace kelvo::fuzz
