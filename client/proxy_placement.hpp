// Where a new proxy task runs: on the thread with the least load, where a pair (a proxy
// connection a public user took) counts twice. When the server hands an idle proxy connection to
// a public user, it asks for a replacement at once; the replacement's TLS handshake is the
// costliest step of a new connection, and on the pair's thread it would delay the public user's
// first bytes. Handed out in turn instead, with as many threads as idle connections (or half as
// many), every replacement landed on the very thread of the connection it replaced. Pairs only
// weigh more, rather than keeping every new task away: under a burst of public connections that
// would pile the handshakes on the few threads without a pair.
//
// Threading: safe from any strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kelvo::client {

class ProxyPlacement {
 public:
  // Counts one proxy task on its thread while it lives; Working counts it as a pair from then on.
  class Claim {
   public:
    struct Loads;  // defined with the placement; only it has one to give
    Claim(std::shared_ptr<Loads> loads, const void* context)
        : loads_(std::move(loads)), context_(context) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // A public user took the connection. Once; later calls do nothing.
    void Working();

   private:
    std::shared_ptr<Loads> loads_;
    const void* context_;
    bool working_ = false;  // guarded by the loads' mutex
  };
  struct Placed {
    boost::asio::any_io_executor executor;
    std::shared_ptr<Claim> claim;  // held by the task for its whole life
  };

  ProxyPlacement();

  // Draws strands from `newStrand` (which hands out the threads in turn) until one lies on a
  // thread without proxy tasks or every thread was seen, and takes the least loaded of them
  // (tasks plus pairs, then pairs; the first drawn among equals).
  Placed Place(const std::function<boost::asio::any_io_executor()>& newStrand);

  struct Load {
    std::size_t pairs = 0;
    std::size_t tasks = 0;  // pairs included
    bool operator==(const Load&) const = default;
    // The lighter load: tasks plus pairs, then fewer pairs.
    bool Lighter(const Load& other) const {
      const std::size_t weight = tasks + pairs;
      const std::size_t otherWeight = other.tasks + other.pairs;
      return weight != otherWeight ? weight < otherWeight : pairs < other.pairs;
    }
  };
  // What is counted on the thread of `executor`.
  Load LoadOn(const boost::asio::any_io_executor& executor) const;

 private:
  using Loads = Claim::Loads;

  std::shared_ptr<Loads> loads_;  // shared with the claims, which may outlive this
};

}  // namespace kelvo::client
