/*
 * Carries one client's control connection from its Auth to its end. Run answers the Auth, writes
 * any fault frames, announces the account's tunnels, asks for proxy connections and then reads
 * messages until the connection fails; a step that fails skips the ones after it, and every path
 * ends in the same deregistration and close. Requests from elsewhere are spawned on the
 * connection's executor and hold a shared pointer to the session. Once silenced_ is set, write()
 * drops its records while reading goes on.
 */
#include "devserver/control_session.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string_view>
#include <utility>
#include <variant>

#include "devserver/server_state.hpp"
#include "msg/conn.hpp"
#include "util/id.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnknownToken = "unknown token";
constexpr std::string_view kElsewhere = "tunnel already running elsewhere";
constexpr std::string_view kMalformedBody = "this frame is not JSON {";
// The length prefix of the oversized_frame fault: 2^40, little-endian.
constexpr std::array<char, 8> kOversizedPrefix = {0, 0, 0, 0, 0, 1, 0, 0};

// The index comes from the pointer's distance to the start of the vector, so the account must be
// an element of this very config: the third account gives 2. announceTunnels compares it with each
// tunnel's account.
std::optional<std::size_t> accountOf(const Config& config, const msg::Auth& auth) {
  const Account* account = config.FindAccount(auth.AuthToken, auth.ClientToken);
  if (account == nullptr) return std::nullopt;
  return static_cast<std::size_t>(account - config.accounts.data());
}

// "2.3.2" -> "2.3": the major and minor number, as clients send theirs.
std::string majorMinor(std::string_view version) {
  const auto first = version.find('.');
  if (first == std::string_view::npos) return std::string(version);
  // For "2.3" there is no second dot, and substr with npos keeps the whole string.
  const auto second = version.find('.', first + 1);
  return std::string(version.substr(0, second));
}

}  // namespace

// account_ and clientId_ are computed from the members, as the parameters have been moved from by
// then. Members are initialised in declaration order, so state_ and auth_ must stay declared ahead
// of them.
ControlSession::ControlSession(std::shared_ptr<ServerState> state,
                               std::shared_ptr<conn::LoggedConn> conn, msg::Auth auth)
    : state_(std::move(state)),
      conn_(std::move(conn)),
      auth_(std::move(auth)),
      account_(accountOf(state_->config, auth_)),
      clientId_(auth_.ClientId.empty() ? util::RandId(8) : auth_.ClientId) {}

asio::awaitable<void> ControlSession::Run(std::shared_ptr<ControlSession> self) {
  // One snapshot serves the whole handshake, so a change of faults halfway does not mix two
  // settings.
  const FaultSet faults = self->state_->faults.Get();
  if (co_await self->answerAuth(faults)) {
    co_await self->faultFrames(faults);
    if (co_await self->announceTunnels(faults)) {
      // The pool, less what an earlier session of this id left idle, plus the public
      // connections already waiting; later ones are asked for as they are needed.
      const std::size_t count = self->state_->clients.StartAsking(*self);
      if (co_await writeReqProxies(self, count)) co_await self->serve();
    }
  }
  // Also reached after a refused Auth, when this session was never added to the registry.
  self->state_->clients.RemoveClient(*self);
  self->conn_->Close();
}

// The outcome is discarded, since write() has closed the connection already if it failed.
void ControlSession::RequestProxies(std::size_t count) {
  asio::co_spawn(conn_->get_executor(), writeReqProxies(shared_from_this(), count),
                 asio::detached);
}

void ControlSession::SendFaultFrames() {
  // The faults are read here, at the time of the call, not when the coroutine gets to run.
  asio::co_spawn(conn_->get_executor(), writeFaultFrames(shared_from_this(), state_->faults.Get()),
                 asio::detached);
}

// Only closes the connection; taking the client out of the registry is left to Run.
void ControlSession::Drop() {
  conn_->Info("Dropping the control connection of client %s", clientId_);
  conn_->Close();
}

// Takes `self` by value so that the coroutine's frame owns the session; a member coroutine would
// hold just `this`, and the session could die between two writes.
asio::awaitable<bool> ControlSession::writeReqProxies(std::shared_ptr<ControlSession> self,
                                                      std::size_t count) {
  const msg::ReqProxy request;
  for (std::size_t i = 0; i < count; ++i) {
    if (!co_await self->write(request)) co_return false;
  }
  co_return true;
}

// faultFrames takes its faults by reference, so the copy in this frame keeps them alive while the
// writes are suspended.
asio::awaitable<void> ControlSession::writeFaultFrames(std::shared_ptr<ControlSession> self,
                                                       FaultSet faults) {
  co_await self->faultFrames(faults);
}

// True when the client is accepted (and registered).
asio::awaitable<bool> ControlSession::answerAuth(const FaultSet& faults) {
  msg::AuthResp answer;
  answer.Version = auth_.Version;
  answer.MmVersion = majorMinor(state_->config.version);
  answer.ClientId = clientId_;
  // An unknown token wins over the auth_error fault, so the injected text appears only for clients
  // that would otherwise be accepted.
  if (!account_) {
    answer.Error = kUnknownToken;
  } else if (!faults.authError.empty()) {
    answer.Error = faults.authError;
    conn_->Info("Fault auth_error: AuthResp carries %q", answer.Error);
  }

  if (!answer.Error.empty()) {
    conn_->Info("Auth refused (%s) for client %s", answer.Error, clientId_);
    // The result does not matter, as Run closes the connection either way.
    co_await write(answer);
    co_return false;
  }
  conn_->Info("Auth accepted: client %s of account %d (%s/%s, version %s)", clientId_, *account_,
              auth_.OS, auth_.Arch, auth_.MmVersion);
  // Registered before the answer goes out, so the client's first proxy connection finds it.
  state_->clients.AddClient(shared_from_this());
  co_return co_await write(answer);
}

asio::awaitable<bool> ControlSession::announceTunnels(const FaultSet& faults) {
  for (const PublicTunnel& tunnel : state_->tunnels) {
    // account_ is set here, because answerAuth returns true only for a known account.
    if (tunnel.account != *account_) continue;
    msg::NewTunnel announce;
    announce.Url = tunnel.url;
    announce.Protocol = tunnel.protocol;
    announce.LocalAddr = tunnel.local;
    announce.IsTls = tunnel.protocol == "tls";
    if (faults.tunnelElsewhere) announce.Error = kElsewhere;
    conn_->Info("NewTunnel %s (%s) -> %s%s", announce.Url, announce.Protocol, announce.LocalAddr,
                faults.tunnelElsewhere ? ", fault tunnel_elsewhere" : "");
    if (!co_await write(announce)) co_return false;
  }
  if (faults.unknownProtocol) {
    msg::NewTunnel gopher;
    gopher.Url = "gopher://127.0.0.1:70";
    gopher.Protocol = "gopher";
    gopher.LocalAddr = "127.0.0.1:70";
    conn_->Info("Fault unknown_protocol: NewTunnel %s (gopher)", gopher.Url);
    if (!co_await write(gopher)) co_return false;
  }
  co_return true;
}

asio::awaitable<void> ControlSession::serve() {
  for (;;) {
    auto message = co_await framed_.ReadMsg();
    if (!message) {
      conn_->Info("Control connection of client %s ended: %v", clientId_, message.error());
      co_return;
    }
    if (std::holds_alternative<msg::Ping>(*message)) {
      // Read anew for each Ping, unlike the handshake's snapshot, so the fault can be switched on
      // and off during a live connection.
      if (state_->faults.Get().noPong) {
        conn_->Info("Fault no_pong: Ping left unanswered");
        continue;
      }
      const msg::Pong pong;
      if (!co_await write(pong)) co_return;
    } else if (std::holds_alternative<msg::TunnelAlready>(*message)) {
      conn_->Info("TunnelAlready from client %s", clientId_);
    } else {
      conn_->Info("Ignoring %s on the control connection", msg::TypeName(*message));
    }
  }
}

// False when the write failed (the connection is then closed). A silenced session drops what it
// would write and goes on reading until the client gives up.
template <class R>
asio::awaitable<bool> ControlSession::write(const R& record) {
  if (silenced_) co_return true;
  const util::MaybeError error = co_await framed_.WriteMsg(record);
  if (error) {
    conn_->Info("Failed to write %s: %v", R::kName, *error);
    conn_->Close();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> ControlSession::faultFrames(const FaultSet& faults) {
  if (silenced_) co_return;
  // Comes before the oversized prefix, which would silence the session; when both faults are set,
  // both get written. This one leaves the session able to write further messages.
  if (faults.malformedFrame) {
    conn_->Info("Fault malformed_frame: writing a frame whose body is not JSON");
    const util::MaybeError error = co_await framed_.WriteFrame(kMalformedBody, "");
    if (error) conn_->Info("Failed to write the malformed frame: %v", *error);
  }
  if (faults.oversizedFrame) {
    conn_->Info("Fault oversized_frame: writing a length prefix of 2^40 and nothing after it");
    // Set before the write suspends, so that another coroutine of this session cannot slip a
    // record in behind the prefix, where it would count as part of the announced body.
    silenced_ = true;
    const conn::IoResult result = co_await framed_.WriteRaw(kOversizedPrefix);
    if (result.ec) conn_->Info("Failed to write the oversized prefix: %s", result.ec.message());
  }
}

}  // namespace kelvo::devserver
