/*
 * Pairs public connections with the proxy connections that clients open on request. Acquire()
 * takes an idle one from the account's current client or queues a Waiter; Park() gives an arriving
 * one to a waiter, keeps it idle or reports why it did not. Each client has a count of connections
 * asked for, and topUp() asks for what idle and asked-for ones lack against wanted(). One mutex
 * guards clients and queues, and requests are sent as Asks after it is released. A session must be
 * added and then pass StartAsking() before it gets traffic.
 */
#include "devserver/client_registry.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "devserver/control_session.hpp"
#include "devserver/proxy_session.hpp"
#include "msg/msg.hpp"
#include "util/json_writer.hpp"

namespace kelvo::devserver {

namespace asio = boost::asio;
using boost::system::error_code;

// One public connection waiting for a proxy connection: the registry sends it one, once.
struct ClientRegistry::Waiter {
  // Room for one lets try_send succeed while nobody is receiving yet, or no longer: the proxy
  // stays in the channel until Acquire() picks it up.
  Waiter(const asio::any_io_executor& executor, bool asksIn) : channel(executor, 1), asks(asksIn) {}
  asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<ProxySession>)> channel;
  const bool asks;  // counts towards what the client is asked for
};

void ClientRegistry::Asks::Send() const {
  if (control && count > 0) control->RequestProxies(count);
}

ClientRegistry::ClientRegistry(std::size_t pool) : pool_(pool) {}
ClientRegistry::~ClientRegistry() = default;

void ClientRegistry::AddClient(std::shared_ptr<ControlSession> control) {
  std::lock_guard lock(mu_);
  Client& client = clients_[control->ClientId()];
  client.control = std::move(control);
  client.joined = ++nextJoin_;
  // What the previous session of this id asked for is the previous session's affair.
  client.asking = false;
  // A leftover count would make topUp() ask this session for too few.
  client.asked = 0;
  client.turnedAway = 0;
  // Proxy connections left from an earlier session wait until this one has announced its
  // tunnels (StartAsking): a client that has not heard of a tunnel yet turns its users away.
}

void ClientRegistry::RemoveClient(const ControlSession& control) {
  std::lock_guard lock(mu_);
  const auto it = clients_.find(control.ClientId());
  // A client may have reconnected under the same id: the late end of its old session must not take
  // the new one out.
  if (it == clients_.end() || it->second.control.get() != &control) return;
  it->second.control.reset();
  it->second.asking = false;
  it->second.asked = 0;
  it->second.turnedAway = 0;
  // Idle proxies keep the entry for a returning session; Unpark() erases it when the last one
  // goes.
  if (it->second.idle.empty()) clients_.erase(it);
}

std::vector<std::shared_ptr<ControlSession>> ClientRegistry::Controls() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ControlSession>> controls;
  for (const auto& [id, client] : clients_) {
    if (client.control) controls.push_back(client.control);
  }
  return controls;
}

std::size_t ClientRegistry::StartAsking(const ControlSession& control) {
  std::vector<std::shared_ptr<ProxySession>> surplus;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    const auto it = clients_.find(control.ClientId());
    if (it == clients_.end() || it->second.control.get() != &control) return 0;
    Client& client = it->second;
    // Set first, because current() passes over sessions that are not asking, and the loop below
    // would hand out nothing.
    client.asking = true;
    // The tunnels are announced: connections left from an earlier session serve at once.
    while (!client.idle.empty() && isCurrent(client) &&
           handToWaiter(client.control->Account(), client.idle.front())) {
      client.idle.pop_front();
    }
    // For the current client with a pool of 2, five leftovers and one waiter: one is handed over,
    // two stay, two are surplus, and the count is 0. With no leftovers and one asking waiter the
    // count is 3.
    const std::size_t want = wanted(client);
    while (client.idle.size() > want) {
      surplus.push_back(std::move(client.idle.back()));
      client.idle.pop_back();
    }
    count = want - client.idle.size();
    // Booked as asked for although nothing is sent from here: the caller has to request this many
    // itself.
    client.asked = count;
  }
  for (const auto& proxy : surplus) proxy->Discard();
  return count;
}

void ClientRegistry::Refill() {
  std::vector<Asks> all;
  {
    std::lock_guard lock(mu_);
    // Asked 3 with 2 turned away becomes asked 1, so a client that wants 3 and has none idle is
    // asked for 2 more.
    for (auto& [id, client] : clients_) {
      // The faults are over: what they turned away is missing now.
      client.asked -= std::min(client.asked, client.turnedAway);
      client.turnedAway = 0;
      all.push_back(topUp(client));
    }
  }
  for (const Asks& asks : all) asks.Send();
}

ClientRegistry::Parked ClientRegistry::Park(std::shared_ptr<ProxySession> proxy) {
  std::lock_guard lock(mu_);
  const auto it = clients_.find(proxy->ClientId());
  if (it == clients_.end()) return Parked::unknown;
  Client& client = it->second;
  if (client.asked > 0) --client.asked;
  if (client.control && isCurrent(client) && handToWaiter(client.control->Account(), proxy)) {
    return Parked::handed;
  }
  // Connections still on their way count too: with a pool of 2, one idle and one asked for, a
  // further one is surplus.
  if (client.idle.size() + client.asked >= wanted(client)) return Parked::surplus;
  client.idle.push_back(std::move(proxy));
  return Parked::idle;
}

void ClientRegistry::Started(std::string_view clientId) {
  Asks asks;
  {
    std::lock_guard lock(mu_);
    const auto it = clients_.find(clientId);
    if (it != clients_.end()) asks = topUp(it->second);
  }
  asks.Send();
}

// The count stays within `asked` here, but Park() can lower `asked` later, which is why Refill()
// still takes the smaller of the two.
void ClientRegistry::TurnedAway(std::string_view clientId) {
  std::lock_guard lock(mu_);
  const auto it = clients_.find(clientId);
  // Counted as still asked for: asking again now would only be turned away again.
  if (it != clients_.end() && it->second.turnedAway < it->second.asked) ++it->second.turnedAway;
}

// True means that the proxy was idle and that no Acquire() can get it any more; false, that it was
// not in the idle list, for instance because it has been handed over.
bool ClientRegistry::Unpark(const ProxySession& proxy) {
  Asks asks;
  {
    std::lock_guard lock(mu_);
    const auto it = clients_.find(proxy.ClientId());
    if (it == clients_.end()) return false;
    auto& idle = it->second.idle;
    const auto at = std::find_if(idle.begin(), idle.end(),
                                 [&](const auto& parked) { return parked.get() == &proxy; });
    if (at == idle.end()) return false;
    idle.erase(at);
    if (idle.empty() && !it->second.control) {
      clients_.erase(it);
    } else {
      asks = topUp(it->second);
    }
  }
  asks.Send();
  return true;
}

ClientRegistry::Contents ClientRegistry::Clear() {
  std::lock_guard lock(mu_);
  Contents contents;
  for (auto& [id, client] : clients_) {
    if (client.control) contents.controls.push_back(std::move(client.control));
    for (auto& proxy : client.idle) contents.idle.push_back(std::move(proxy));
  }
  clients_.clear();
  // An Acquire() that is waiting is not woken: it holds its own reference to its Waiter, runs to
  // its deadline and returns null.
  waiters_.clear();
  return contents;
}

asio::awaitable<std::shared_ptr<ProxySession>> ClientRegistry::Acquire(std::size_t account,
                                                                       Clock::time_point deadline,
                                                                       bool ask) {
  const auto executor = co_await asio::this_coro::executor;
  const auto waiter = std::make_shared<Waiter>(executor, ask);
  Asks asks;
  std::shared_ptr<ProxySession> idle = takeIdleOrQueue(account, waiter, asks);
  asks.Send();
  if (idle) co_return idle;

  asio::steady_timer timer(executor, deadline);
  // wait_for_one cancels the slower operation but still delivers both results, so the receive's
  // own error code decides, not which of the two came first.
  auto [order, receiveEc, handed, timerEc] =
      co_await asio::experimental::make_parallel_group(
          waiter->channel.async_receive(asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  static_cast<void>(order);
  static_cast<void>(timerEc);
  if (!receiveEc) co_return handed;

  // Out of time. A proxy connection handed over just before we left the queue is still ours.
  forgetWaiter(account, waiter);
  // The order matters: once the waiter is out of the queue nothing more can be sent to it, so this
  // one try is conclusive.
  std::shared_ptr<ProxySession> late;
  waiter->channel.try_receive([&late](error_code ec, std::shared_ptr<ProxySession> proxy) {
    if (!ec) late = std::move(proxy);
  });
  co_return late;
}

std::string ClientRegistry::ClientsJson() const {
  struct Row {
    std::uint64_t joined;
    const std::string* id;
    const msg::Auth* auth;
    std::size_t idle;
  };
  // Held to the end, since the rows point into the map and into the sessions' messages.
  std::lock_guard lock(mu_);
  std::vector<Row> rows;
  for (const auto& [id, client] : clients_) {
    if (client.control)
      rows.push_back({client.joined, &id, &client.control->AuthMsg(), client.idle.size()});
  }
  std::sort(rows.begin(), rows.end(),
            [](const Row& a, const Row& b) { return a.joined < b.joined; });

  util::JsonWriter json;
  json.BeginArray();
  for (const Row& row : rows) {
    json.BeginObject().Key("client_id").String(*row.id).Key("auth").BeginObject();
    msg::Auth::Fields(*row.auth, [&json](std::string_view key, const auto& field) {
      json.Key(key);
      if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
        json.String(field);
      } else {
        json.Uint(field);
      }
    });
    json.EndObject().Key("proxies_idle").Uint(row.idle).EndObject();
  }
  json.EndArray();
  return json.take();
}

// Picks the account's newest session that is ready: if session 7 has joined but not announced its
// tunnels, session 4 stays current. Like the helpers below up to handToWaiter(), it needs mu_
// held, and the pointer is good only that long.
ClientRegistry::Client* ClientRegistry::current(std::size_t account) {
  Client* best = nullptr;
  for (auto& [id, client] : clients_) {
    // Only a session that has announced its tunnels can take traffic.
    if (client.control && client.asking && client.control->Account() == account &&
        (best == nullptr || client.joined > best->joined)) {
      best = &client;
    }
  }
  return best;
}

bool ClientRegistry::isCurrent(const Client& client) {
  return current(client.control->Account()) == &client;
}

// Idle plus asked-for connections the client should have: the pool, and for the current client
// of an account one more per public connection of the account waiting (and asking) for one.
std::size_t ClientRegistry::wanted(Client& client) {
  std::size_t want = pool_;
  // With a pool of 2 and three asking waiters the current client should have 5, another client of
  // the account 2.
  if (client.control && isCurrent(client)) {
    const auto it = waiters_.find(client.control->Account());
    if (it != waiters_.end()) want += it->second.asking;
  }
  return want;
}

ClientRegistry::Asks ClientRegistry::topUp(Client& client) {
  if (!client.control || !client.asking) return {};
  const std::size_t want = wanted(client);
  const std::size_t have = client.idle.size() + client.asked;
  if (have >= want) return {};
  // Booked at once so that the next call does not ask for the same connections again; the returned
  // Asks therefore has to be sent. Wanting 5 with 1 idle and 2 asked for, it asks for 2 and
  // `asked` becomes 4.
  client.asked += want - have;
  return Asks{client.control, want - have};
}

bool ClientRegistry::handToWaiter(std::size_t account, const std::shared_ptr<ProxySession>& proxy) {
  const auto it = waiters_.find(account);
  if (it == waiters_.end()) return false;
  Queue& queue = it->second;
  bool handed = false;
  while (!queue.waiters.empty() && !handed) {
    handed = queue.waiters.front()->channel.try_send(error_code(), proxy);
    // Read before the pop removes the front entry. A waiter leaves after one try, whether its
    // channel took the proxy or not.
    if (queue.waiters.front()->asks) --queue.asking;
    queue.waiters.pop_front();
  }
  if (queue.waiters.empty()) waiters_.erase(it);
  return handed;
}

std::shared_ptr<ProxySession> ClientRegistry::takeIdleOrQueue(
    std::size_t account, const std::shared_ptr<Waiter>& waiter, Asks& asks) {
  // Looking and queueing share one lock; otherwise a proxy parked in between would sit idle while
  // this waiter waits.
  std::lock_guard lock(mu_);
  Client* client = current(account);
  if (client != nullptr && !client->idle.empty()) {
    auto proxy = std::move(client->idle.front());
    client->idle.pop_front();
    // Its replacement at once: the sooner it is asked for, the less the next user waits.
    if (waiter->asks) asks = topUp(*client);
    return proxy;
  }
  Queue& queue = waiters_[account];
  // Queued even when the account has no client: one that joins before the deadline can still serve
  // it.
  queue.waiters.push_back(waiter);
  if (waiter->asks) {
    ++queue.asking;
    if (client != nullptr) asks = topUp(*client);
  }
  return nullptr;
}

void ClientRegistry::forgetWaiter(std::size_t account, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  const auto it = waiters_.find(account);
  if (it == waiters_.end()) return;
  Queue& queue = it->second;
  const auto at = std::find(queue.waiters.begin(), queue.waiters.end(), waiter);
  // When handToWaiter() has already taken the waiter out, it has lowered `asking` too; a second
  // time would make the count wrong.
  if (at == queue.waiters.end()) return;
  if (waiter->asks) --queue.asking;
  queue.waiters.erase(at);
  if (queue.waiters.empty()) waiters_.erase(it);
}

}  // namespace kelvo::devserver
