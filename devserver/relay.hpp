// The byte stream between a public connection and the proxy connection that serves it: both
// directions at once, 64 KiB at a time, until either side ends.
//
// Half-close aware. When the public peer has finished sending, the client's side of the proxy
// connection is shut down for writing and the client's answer keeps flowing until the client
// ends. When the client ends, its last bytes have been written to the public peer, whose
// connection is then closed without a reset.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "devserver/proxy_job.hpp"
#include "devserver/public_conn.hpp"

namespace kelvo::devserver {

class Relay {
 public:
  // Runs on the proxy connection's strand; `pub` is used from it too.
  Relay(ProxyLink proxy, PublicConn& pub);

  // `head`: what was read from the public side already; it reaches the client first. Closes
  // both connections at the end.
  boost::asio::awaitable<void> Run(std::string head);

 private:
  enum class End { finished, failed, cancelled };

  boost::asio::awaitable<End> toPublic();
  boost::asio::awaitable<End> toClient(std::string head);
  End ended(const boost::system::error_code& ec, const char* doing) const;

  ProxyLink proxy_;
  PublicConn& pub_;
  std::uint64_t toPublic_ = 0;
  std::uint64_t toClient_ = 0;
};

// The job of a public byte stream: StartProxy {url, the public peer, "tcp"}, then the relay.
ProxyJob StreamJob(std::string url, std::unique_ptr<PublicConn> pub, std::string head);

}  // namespace kelvo::devserver
