// The clients connected to the tunnel server and their idle proxy connections, and the public
// connections waiting for one. Safe to use from any thread.
//
// A client is known by its ClientId from its AuthResp until its control connection ends; its idle
// proxy connections stay filed under the id while they live, so a client that reconnects with the
// same id finds them again. Traffic of an account goes to the client of that account that
// connected last.
//
// The registry decides how many proxy connections each client is asked for: its idle ones plus
// those asked for and not yet registered never exceed the pool, plus one per public connection
// of its account waiting for one (for the account's current client). A proxy connection that
// registers beyond that is closed at once, so the client's memory comes back after a burst.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::devserver {

class ControlSession;
class ProxySession;

class ClientRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // `pool`: the idle proxy connections kept per client.
  explicit ClientRegistry(std::size_t pool);
  ~ClientRegistry();
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // The control session becomes its account's current client (replacing a session of the same
  // id); RemoveClient forgets it, unless a newer session has taken its id meanwhile.
  void AddClient(std::shared_ptr<ControlSession> control);
  void RemoveClient(const ControlSession& control);
  std::vector<std::shared_ptr<ControlSession>> Controls() const;

  // The session has announced its tunnels: from now on it is asked for proxy connections. The
  // number of ReqProxy it is to write now; idle connections of an earlier session beyond the
  // pool are closed.
  std::size_t StartAsking(const ControlSession& control);
  // Every client asks for what it lacks; for when proxy connections were turned away for a while.
  void Refill();

  enum class Parked { handed, idle, surplus, unknown };
  // A proxy connection that has registered: handed to a waiting public connection of its
  // account, or kept idle; a surplus one is for the caller to close, and so is one of an unknown
  // ClientId.
  Parked Park(std::shared_ptr<ProxySession> proxy);
  // A proxy connection of the client got its StartProxy: what the client now lacks is asked for
  // (the replacement of one a waiter that does not ask took).
  void Started(std::string_view clientId);
  // A proxy connection that registered and was closed at once (a fault): it arrived, and no
  // replacement is asked for.
  void TurnedAway(std::string_view clientId);
  // The proxy connection leaves the idle ones (and is replaced); false when a public connection
  // took it already or it was closed as a surplus.
  bool Unpark(const ProxySession& proxy);
  // Forgets everything, for the server's shutdown: the sessions hold the server's state, which
  // holds this registry, so what is left here would never be freed. The caller ends them.
  struct Contents {
    std::vector<std::shared_ptr<ControlSession>> controls;
    std::vector<std::shared_ptr<ProxySession>> idle;
  };
  Contents Clear();

  // An idle proxy connection of the account's current client. Without one it waits until
  // `deadline` for one to register. With `ask` the client is asked for the replacement of the
  // one taken, or for one more while this waits; without it (the caller turned the last one
  // away) nothing is asked before the one taken is Started. Null when none came.
  boost::asio::awaitable<std::shared_ptr<ProxySession>> Acquire(std::size_t account,
                                                                Clock::time_point deadline,
                                                                bool ask);

  // [{"client_id":..,"auth":{..},"proxies_idle":N},...] in the order the clients connected.
  std::string ClientsJson() const;

 private:
  struct Waiter;
  struct Queue {
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::size_t asking = 0;  // waiters that count towards what their client is asked for
  };
  struct Client {
    std::shared_ptr<ControlSession> control;  // null once the control connection ended
    std::uint64_t joined = 0;                 // order of AddClient
    bool asking = false;                      // StartAsking was called for `control`
    std::size_t asked = 0;                    // ReqProxy sent on `control`, not yet registered
    // Of `asked`, the ones a fault turned away: still counted, so that nothing is asked again
    // while the fault lasts, until Refill.
    std::size_t turnedAway = 0;
    std::deque<std::shared_ptr<ProxySession>> idle;
  };
  // ReqProxy to send once mu_ is released.
  struct Asks {
    std::shared_ptr<ControlSession> control;
    std::size_t count = 0;
    void Send() const;
  };

  // Callers hold mu_.
  Client* current(std::size_t account);
  bool isCurrent(const Client& client);
  std::size_t wanted(Client& client);
  Asks topUp(Client& client);
  bool handToWaiter(std::size_t account, const std::shared_ptr<ProxySession>& proxy);
  std::shared_ptr<ProxySession> takeIdleOrQueue(std::size_t account,
                                                const std::shared_ptr<Waiter>& waiter, Asks& asks);
  void forgetWaiter(std::size_t account, const std::shared_ptr<Waiter>& waiter);

  const std::size_t pool_;
  mutable std::mutex mu_;
  std::map<std::string, Client, std::less<>> clients_;
  std::map<std::size_t, Queue> waiters_;  // by account
  std::uint64_t nextJoin_ = 0;
};

}  // namespace kelvo::devserver
