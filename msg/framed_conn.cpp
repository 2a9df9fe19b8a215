/*
 * Lets several tasks send on one connection by making each write hold a single token. Every write
 * path ends in WriteFrame or WriteRaw, which take the token with lock, then create a Held that
 * removes it when the coroutine's locals are destroyed. Reads go straight to the connection.
 */
#include "msg/framed_conn.hpp"

#include <utility>

#include "msg/frame.hpp"
#include "util/no_throw.hpp"

namespace kelvo::msg {

// The executor comes from the member, not the moved-from parameter, which relies on connection_
// being declared before writeToken_.
FramedConn::FramedConn(conn::ConnPtr connection)
    : connection_(std::move(connection)), writeToken_(connection_->get_executor(), 1) {}

boost::asio::awaitable<std::expected<Message, util::Error>> FramedConn::ReadMsg() {
  co_return co_await msg::ReadMsg(*connection_);
}

boost::asio::awaitable<util::MaybeError> FramedConn::ReadMsgOfUDP(UdpPacket& packet) {
  co_return co_await msg::ReadMsgOfUDP(*connection_, packet);
}

boost::asio::awaitable<util::MaybeError> FramedConn::WriteMsg(const Message& message) {
  if (const auto* auth = std::get_if<Auth>(&message)) co_return co_await WriteMsg(*auth);
  const std::string body = Pack(message);
  co_return co_await WriteFrame(body, body);
}

boost::asio::awaitable<util::MaybeError> FramedConn::WriteMsgUDP(const UdpPacket& packet) {
  const std::string body = Pack(packet);
  // The empty log text makes writeFrame skip its debug line, so datagrams are not logged here.
  co_return co_await WriteFrame(body, {});
}

// Takes the token out again when the write is over, however it ends.
class FramedConn::Held {
 public:
  explicit Held(FramedConn& owner) : owner_(owner) {}
  // The holder's own token is in the channel, so this receive finds it without waiting, as a
  // destructor cannot suspend.
  ~Held() { owner_.writeToken_.try_receive([](boost::system::error_code) {}); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  FramedConn& owner_;
};

boost::asio::awaitable<util::MaybeError> FramedConn::WriteFrame(std::string_view body,
                                                                std::string_view logged) {
  if (const auto ec = co_await lock()) co_return util::Error(ec);
  // Created only after lock succeeds; otherwise its destructor could take out another writer's
  // token.
  const Held held(*this);
  co_return co_await writeFrame(*connection_, body, logged);
}

boost::asio::awaitable<conn::IoResult> FramedConn::WriteRaw(std::span<const char> bytes) {
  // Reports zero bytes written, as the connection was not touched.
  if (const auto ec = co_await lock()) co_return conn::IoResult{0, ec};
  const Held held(*this);
  co_return co_await connection_->Write(bytes);
}

boost::asio::awaitable<boost::system::error_code> FramedConn::lock() {
  const auto [ec] = co_await writeToken_.async_send(boost::system::error_code{}, util::kNoThrow);
  co_return ec;
}

}  // namespace kelvo::msg
