// The clients connected to the tunnel server and their idle proxy connections, and the public
// connections waiting for one. Safe to use from any thread.
//
// A client is known by its ClientId from its AuthResp until its control connection ends; its idle
// proxy connections stay filed under the id while they live, so a client that reconnects with the
// same id finds them again. Traffic of an account goes to the client of that account that
// connected last.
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

  ClientRegistry();
  ~ClientRegistry();
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // The control session becomes its account's current client (replacing a session of the same
  // id); RemoveClient forgets it, unless a newer session has taken its id meanwhile.
  void AddClient(std::shared_ptr<ControlSession> control);
  void RemoveClient(const ControlSession& control);
  std::vector<std::shared_ptr<ControlSession>> Controls() const;

  // Asks the client's control connection for one more proxy connection.
  void RequestProxy(std::string_view client_id) const;

  // A proxy connection that has registered: handed to a waiting public connection of its
  // account, or kept idle. False when no client has its ClientId.
  bool Park(std::shared_ptr<ProxySession> proxy);
  // The proxy connection leaves the idle ones; false when a public connection took it already.
  bool Unpark(const ProxySession& proxy);
  // Forgets everything, for the server's shutdown: the sessions hold the server's state, which
  // holds this registry, so what is left here would never be freed. The caller ends them.
  struct Contents {
    std::vector<std::shared_ptr<ControlSession>> controls;
    std::vector<std::shared_ptr<ProxySession>> idle;
  };
  Contents Clear();

  // An idle proxy connection of the account's current client. Without one it waits until
  // `deadline` for one to register, after asking the client for it when `ask` is set. Null
  // when none came.
  boost::asio::awaitable<std::shared_ptr<ProxySession>> Acquire(std::size_t account,
                                                                Clock::time_point deadline,
                                                                bool ask);

  // [{"client_id":..,"auth":{..},"proxies_idle":N},...] in the order the clients connected.
  std::string ClientsJson() const;

 private:
  struct Waiter;
  struct Client {
    std::shared_ptr<ControlSession> control;  // null once the control connection ended
    std::uint64_t joined = 0;                 // order of AddClient
    std::deque<std::shared_ptr<ProxySession>> idle;
  };

  // Callers hold mu_.
  Client* current(std::size_t account);
  bool isCurrent(const Client& client);
  bool handToWaiter(std::size_t account, const std::shared_ptr<ProxySession>& proxy);
  std::shared_ptr<ProxySession> takeIdleOrQueue(std::size_t account,
                                                const std::shared_ptr<Waiter>& waiter, bool ask,
                                                std::shared_ptr<ControlSession>& asked);
  void forgetWaiter(std::size_t account, const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mu_;
  std::map<std::string, Client, std::less<>> clients_;
  std::map<std::size_t, std::deque<std::shared_ptr<Waiter>>> waiters_;  // by account
  std::uint64_t next_join_ = 0;
};

}  // namespace kelvo::devserver
