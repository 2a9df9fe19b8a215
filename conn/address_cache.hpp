// The addresses of a few recently dialled names, each for a few seconds at most: the proxy
// connections of one control session dial the same tunnel server, and asking the resolver again
// for each of a burst of them gains nothing. An entry never outlives a failure: a failed lookup
// is not kept, and a dial that reaches none of the kept addresses forgets them. Safe to share
// between threads.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conn/conn.hpp"

namespace kelvo::conn {

// The platform's resolver keeps nothing; this is as long as an answer may serve instead.
inline constexpr std::chrono::seconds kAddressCacheTtl{5};

class AddressCache {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

  explicit AddressCache(Clock::duration ttl = kAddressCacheTtl) : ttl_(ttl) {}

  // The addresses kept for `address` ("host:port"), unless they are older than the limit.
  std::optional<Endpoints> Get(const std::string& address, Clock::time_point now = Clock::now());
  void Put(const std::string& address, Endpoints endpoints, Clock::time_point now = Clock::now());
  void Forget(const std::string& address);
  void Clear();

 private:
  struct Entry {
    Endpoints endpoints;
    Clock::time_point until;
  };

  const Clock::duration ttl_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kelvo::conn
