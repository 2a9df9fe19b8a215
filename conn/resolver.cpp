#include "conn/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "conn/error_category.hpp"
#include "conn/errors.hpp"
#include "util/gate.hpp"
#include "util/no_throw.hpp"

namespace kelvo::conn {

namespace asio = boost::asio;
using boost::system::error_code;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;

namespace {

std::string describe(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return "server misbehaving";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    case ARES_ESERVICE:
      return "unknown port";
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return "operation was canceled";
    default: {
      std::string text = ares_strerror(status);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
      return text;
    }
  }
}

error_code lookupError(int status) { return {status, LookupCategory()}; }

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
      throw std::runtime_error("c-ares cannot be initialised");
  });
}

Endpoints endpointsOf(const ares_addrinfo* info) {
  Endpoints endpoints;
  for (const ares_addrinfo_node* node = info ? info->nodes : nullptr; node; node = node->ai_next) {
    // Copied out, not cast: the generic sockaddr promises less alignment (32-bit MIPS checks).
    if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in{};
      std::memcpy(&in, node->ai_addr, sizeof in);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      endpoints.emplace_back(asio::ip::address_v4(bytes), ntohs(in.sin_port));
    } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, node->ai_addr, sizeof in6);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      endpoints.emplace_back(asio::ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
    }
  }
  return endpoints;
}

// One lookup: a c-ares channel of its own (c-ares channels are not for several threads, and a
// channel per lookup reads resolv.conf afresh), the descriptors of its sockets and its timer, all
// on one strand. Handlers hold the lookup alive; once it is over they find nothing to do.
class AresLookup : public std::enable_shared_from_this<AresLookup> {
 public:
  AresLookup(const asio::any_io_executor& strand, Clock::time_point deadline)
      : strand_(strand), deadline_(deadline), timer_(strand), answered_(strand, deadline) {}
  ~AresLookup() { close(); }
  AresLookup(const AresLookup&) = delete;
  AresLookup& operator=(const AresLookup&) = delete;

  // Starts the queries; the answer may be there at once (the hosts file, a bad service name).
  void Start(const LookupQuery& query) {
    initLibrary();
    ares_options options{};
    options.sock_state_cb = &AresLookup::onSocketState;
    options.sock_state_cb_data = this;
    if (const int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
        status != ARES_SUCCESS) {
      channel_ = nullptr;
      finish(lookupError(status), {});
      return;
    }
    if (!query.servers.empty()) {
      if (const int status = ares_set_servers_ports_csv(channel_, query.servers.c_str());
          status != ARES_SUCCESS) {
        finish(lookupError(status), {});
        return;
      }
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = query.datagram ? SOCK_DGRAM : SOCK_STREAM;
    ares_getaddrinfo(channel_, query.host.c_str(), query.service.c_str(), &hints,
                     &AresLookup::onAnswer, this);
    if (!answer_) armTimer();
  }

  asio::awaitable<std::expected<Endpoints, error_code>> Answer() {
    if (!answer_) co_await answered_.Wait(util::kNoThrow);
    if (!answer_) {
      const bool late = Clock::now() >= deadline_;
      ares_cancel(channel_);  // answers onAnswer at once
      answer_.emplace(late ? make_error_code(Errc::timeout)
                           : error_code(asio::error::operation_aborted),
                      Endpoints{});
    }
    close();
    auto [ec, endpoints] = std::move(*answer_);
    if (ec) co_return std::unexpected(ec);
    co_return endpoints;
  }

 private:
  struct Watch {
    asio::posix::stream_descriptor descriptor;
    std::uint64_t generation;
    bool read = false, write = false;
    bool reading = false, writing = false;  // a wait is pending
  };

  static void onAnswer(void* arg, int status, int, ares_addrinfo* info) {
    auto* self = static_cast<AresLookup*>(arg);
    if (status == ARES_SUCCESS) {
      Endpoints endpoints = endpointsOf(info);
      if (endpoints.empty()) {
        self->finish(lookupError(ARES_ENODATA), {});
      } else {
        self->finish({}, std::move(endpoints));
      }
    } else {
      self->finish(lookupError(status), {});
    }
    if (info) ares_freeaddrinfo(info);
  }

  void finish(error_code ec, Endpoints endpoints) {
    if (answer_) return;
    answer_.emplace(ec, std::move(endpoints));
    answered_.Open();
  }

  // c-ares opens, watches and closes its sockets itself; here each is watched for what c-ares
  // asks, and let go (not closed) when it stops asking, before c-ares closes it.
  static void onSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<AresLookup*>(data);
    auto it = self->watches_.find(fd);
    if (!readable && !writable) {
      if (it != self->watches_.end()) {
        error_code ignored;
        it->second->descriptor.cancel(ignored);
        it->second->descriptor.release();
        self->watches_.erase(it);
      }
      return;
    }
    if (it == self->watches_.end()) {
      auto watch = std::make_unique<Watch>(
          Watch{asio::posix::stream_descriptor(self->strand_, fd), ++self->generations_});
      it = self->watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->read = readable != 0;
    it->second->write = writable != 0;
    self->arm(fd);
  }

  void arm(ares_socket_t fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end() || answer_) return;
    Watch& watch = *it->second;
    if (watch.read && !watch.reading) {
      watch.reading = true;
      watch.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [self = shared_from_this(), fd, g = watch.generation](error_code ec) {
                                    self->ready(fd, g, true, ec);
                                  });
    }
    if (watch.write && !watch.writing) {
      watch.writing = true;
      watch.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                  [self = shared_from_this(), fd, g = watch.generation](error_code ec) {
                                    self->ready(fd, g, false, ec);
                                  });
    }
  }

  void ready(ares_socket_t fd, std::uint64_t generation, bool read, error_code ec) {
    auto it = watches_.find(fd);
    // A socket let go, or its number already reused by a socket watched anew.
    if (it == watches_.end() || it->second->generation != generation) return;
    (read ? it->second->reading : it->second->writing) = false;
    if (ec || answer_ || !channel_) return;
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    arm(fd);
    armTimer();
  }

  // c-ares's own retries and their time-outs.
  void armTimer() {
    if (answer_ || !channel_) return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) return;
    timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->answer_ || !self->channel_) return;
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->armTimer();
    });
  }

  // Never from inside a c-ares call: the channel is destroyed here.
  void close() {
    timer_.cancel();
    for (auto& [fd, watch] : watches_) {
      error_code ignored;
      watch->descriptor.cancel(ignored);
      watch->descriptor.release();
    }
    watches_.clear();
    if (channel_) {
      ares_channel channel = std::exchange(channel_, nullptr);
      ares_destroy(channel);  // its sockets go with it; no query is left to answer
    }
  }

  asio::any_io_executor strand_;
  Clock::time_point deadline_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::unique_ptr<Watch>> watches_;
  std::uint64_t generations_ = 0;
  asio::steady_timer timer_;
  util::Gate answered_;
  std::optional<std::pair<error_code, Endpoints>> answer_;
};

}  // namespace

const boost::system::error_category& LookupCategory() noexcept {
  static const TextCategory category("lookup", describe);
  return category;
}

bool IsUnknownService(const error_code& ec) noexcept { return ec == lookupError(ARES_ESERVICE); }

asio::awaitable<std::expected<Endpoints, error_code>> Lookup(asio::any_io_executor strand,
                                                               LookupQuery query,
                                                               Clock::time_point deadline) {
  auto lookup = std::make_shared<AresLookup>(strand, deadline);
  lookup->Start(query);
  co_return co_await lookup->Answer();
}

}  // namespace kelvo::conn
