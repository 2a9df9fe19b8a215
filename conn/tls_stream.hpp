// The TLS side of a TCP connection: one or two TLS layers (TLS to the tunnel server inside TLS to
// an https proxy) over the non-blocking socket, and the one loop that drives every operation on
// them.
//
// Every SSL operation (handshake, read, write) goes through drive: one non-blocking step, the
// records it left in the socket's stash sent on, then a wait for the readiness the step asked
// for, and again. So what the socket needs (MSG_MORE on the records of a large write, the answer
// to a KeyUpdate a read leaves behind, the last flight of a handshake) is said once, here.
//
// Used on the connection's strand only; one Read and one Write may be pending at the same time.
// Errors come back as the layers and the socket give them; the connection names them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <span>
#include <string>

#include "conn/socket_transport.hpp"
#include "conn/tls_config.hpp"
#include "conn/tls_transport.hpp"

namespace kelvo::conn {

class CancellationRoute;
class TlsLayer;

class TlsStream {
 public:
  // `socket` is non-blocking and outlives the stream.
  explicit TlsStream(boost::asio::ip::tcp::socket& socket);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // A layer on top of the others; `prefix` holds the peer's bytes read before it existed. At most
  // two layers: a third is a programming error.
  void AddLayer(std::shared_ptr<const TlsConfig> config, bool client, std::string prefix);

  // Greets the peer in every layer, bottom first; done once the last flight has left.
  boost::asio::awaitable<TlsStep> Handshake(CancellationRoute& route);
  // Decrypted bytes of the top layer, at most into.size(), at least one. A read first tries where
  // it is (ReadSome): most are served from the record OpenSSL holds, and a coroutine of their own
  // would cost more than the copy (a copy step is 256 bytes). Only one that asks for a wait goes
  // on in Read, from the step ReadSome gave.
  TlsStep ReadSome(std::span<char> into);
  boost::asio::awaitable<TlsStep> Read(std::span<char> into, TlsStep tried,
                                       CancellationRoute& route);
  // All of `data`, done once its last record has left for the kernel.
  boost::asio::awaitable<TlsStep> Write(std::span<const char> data, CancellationRoute& route);

  // The closing alert of every layer, top first, as far as the socket takes it now: the peer
  // learns that the stream ended here and was not cut. Waits for nothing, neither room to send
  // nor the peer's alert, so a dead peer never holds up a close.
  void SendCloseNotify();

  // Decrypted bytes a Read hands out without touching the socket.
  std::size_t Pending() const;
  // The top layer's handshake resumed an earlier session.
  bool Resumed() const;

 private:
  enum class Flush { some, all };

  TlsLayer& top() const;
  // One step of `op` and what it left in the stash sent on.
  template <class Op>
  TlsStep attempt(Op& op, Flush flush);
  // From the step `op` took last, until it waits no more.
  template <class Op>
  boost::asio::awaitable<TlsStep> drive(Op op, Flush flush, TlsStep step,
                                        CancellationRoute& route);

  boost::asio::ip::tcp::socket& socket_;
  SocketTransport bottom_;
  std::unique_ptr<TlsLayer> layers_[2];  // over the socket, over the first
};

}  // namespace kelvo::conn
