// Load generator and local services for the benchmarks: plain blocking sockets and one thread
// per connection, so that neither end of a measurement is slower than what it measures.
//
//   loadgen serve                          bulk/echo, greeter and HTTP services on ephemeral
//                                          ports; prints "ports <cmd> <greet> <http>" and serves
//                                          until killed
//   loadgen bulk ADDR up|down|both SIZE CONNS
//   loadgen rtt ADDR MSG_SIZE COUNT
//   loadgen connrate ADDR SECONDS THREADS  (against a greeter)
//   loadgen httpget ADDR HOST PATH
//   loadgen hold ADDR COUNT                opens COUNT connections to an echo port, checks each with
//                                          a round trip, prints "held", and closes them all at end
//                                          of input
//
// The client commands print one JSON object on standard output.
//
// Command protocol of the bulk port: 1 byte operation + 8 bytes little-endian size.
//   'U' the server reads SIZE bytes, then writes one byte and closes;
//   'D' the server writes SIZE bytes and closes;
//   'B' the server reads and writes SIZE bytes at the same time, then writes one more byte;
//   'E' echo until end of stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kBigBody = 100u << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in parseAddr(const std::string& addr) {
  const auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) die("bad address");
  return sa;
}

void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int dial(const sockaddr_in& sa) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool sendBytes(int fd, std::uint64_t n) {
  static const std::vector<char> chunk(kChunk, 'x');
  while (n > 0) {
    const std::size_t step = std::min<std::uint64_t>(n, kChunk);
    if (!sendAll(fd, chunk.data(), step)) return false;
    n -= step;
  }
  return true;
}

// Reads and drops n bytes; returns how many arrived.
std::uint64_t drainBytes(int fd, std::uint64_t n) {
  std::vector<char> buf(kChunk);
  std::uint64_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf.data(), std::min<std::uint64_t>(kChunk, n - got), 0);
    if (r <= 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  return got;
}

int listenAny(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die("bind");
  if (listen(fd, 4096) != 0) die("listen");
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

template <class Serve>
void acceptLoop(int listener, Serve serve) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      die("accept");
    }
    noDelay(fd);
    std::thread([fd, serve] {
      serve(fd);
      close(fd);
    }).detach();
  }
}

void serveCommand(int fd) {
  char head[9];
  if (!recvAll(fd, head, sizeof head)) return;
  std::uint64_t size = 0;
  std::memcpy(&size, head + 1, 8);
  switch (head[0]) {
    case 'U':
      if (drainBytes(fd, size) == size) sendAll(fd, "k", 1);
      break;
    case 'D':
      sendBytes(fd, size);
      shutdown(fd, SHUT_WR);
      drainBytes(fd, UINT64_MAX);
      break;
    case 'B': {
      std::thread writer([fd, size] { sendBytes(fd, size); });
      const bool ok = drainBytes(fd, size) == size;
      writer.join();
      if (ok) sendAll(fd, "k", 1);
      break;
    }
    case 'E': {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0 || !sendAll(fd, buf.data(), static_cast<std::size_t>(r))) break;
      }
      break;
    }
    default:
      break;
  }
}

void serveGreeting(int fd) {
  sendAll(fd, "g", 1);
  shutdown(fd, SHUT_WR);
  char c;
  while (recv(fd, &c, 1, 0) > 0) {
  }
}

// HTTP/1.1 for wrk and the big download: "/big" is 100 MiB, anything else a short text.
// Keep-alive unless the request says "Connection: close".
void serveHttp(int fd) {
  std::string in;
  std::vector<char> buf(16 * 1024);
  static const std::string smallBody(64, 'h');
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) return;
      in.append(buf.data(), static_cast<std::size_t>(r));
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const bool closeAfter = lower.find("connection: close") != std::string::npos;
    const bool big = head.rfind("GET /big ", 0) == 0;
    const std::size_t length = big ? kBigBody : smallBody.size();
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(length) + "\r\n" +
                        (closeAfter ? "Connection: close\r\n" : "") + "\r\n";
    if (!big) reply += smallBody;
    if (!sendAll(fd, reply.data(), reply.size())) return;
    if (big && !sendBytes(fd, kBigBody)) return;
    if (closeAfter) return;
  }
}

// Echoes on every connection with one thread for all: ten thousand held connections cost no
// thread each (the other services have one per connection).
void echoLoop(int listener) {
  const int poll = epoll_create1(0);
  if (poll < 0) die("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  if (epoll_ctl(poll, EPOLL_CTL_ADD, listener, &ev) != 0) die("epoll_ctl");
  std::vector<epoll_event> events(256);
  char buf[4096];
  for (;;) {
    const int n = epoll_wait(poll, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        const int conn = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        if (conn < 0) continue;
        noDelay(conn);
        epoll_event add{};
        add.events = EPOLLIN;
        add.data.fd = conn;
        epoll_ctl(poll, EPOLL_CTL_ADD, conn, &add);
        continue;
      }
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Echoes are a byte or two: they fit the socket's buffer.
      if (r <= 0 || send(fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL) != r) close(fd);
    }
  }
}

int serve() {
  uint16_t cmdPort, greetPort, httpPort, echoPort;
  const int cmd = listenAny(cmdPort);
  const int greet = listenAny(greetPort);
  const int http = listenAny(httpPort);
  const int echo = listenAny(echoPort);
  std::printf("ports %u %u %u %u\n", cmdPort, greetPort, httpPort, echoPort);
  std::fflush(stdout);
  std::thread([echo] { echoLoop(echo); }).detach();
  std::thread([cmd] { acceptLoop(cmd, serveCommand); }).detach();
  std::thread([greet] { acceptLoop(greet, serveGreeting); }).detach();
  acceptLoop(http, serveHttp);
  return 0;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool command(int fd, char op, std::uint64_t size) {
  char head[9];
  head[0] = op;
  std::memcpy(head + 1, &size, 8);
  return sendAll(fd, head, sizeof head);
}

// One connection's share of a bulk run; returns bytes moved (both ways for 'both').
std::uint64_t bulkOne(const sockaddr_in& sa, const std::string& mode, std::uint64_t size,
                      std::atomic<int>& ready, int conns) {
  const int fd = dial(sa);
  if (fd < 0) die("connect");
  ready.fetch_add(1);
  while (ready.load() < conns) std::this_thread::yield();
  std::uint64_t moved = 0;
  char ack;
  if (mode == "up") {
    if (command(fd, 'U', size) && sendBytes(fd, size) && recvAll(fd, &ack, 1)) moved = size;
  } else if (mode == "down") {
    if (command(fd, 'D', size)) moved = drainBytes(fd, size);
  } else {
    if (command(fd, 'B', size)) {
      std::thread writer([fd, size] { sendBytes(fd, size); });
      const std::uint64_t got = drainBytes(fd, size);
      writer.join();
      if (got == size && recvAll(fd, &ack, 1)) moved = 2 * size;
    }
  }
  close(fd);
  return moved;
}

int bulk(const std::string& addr, const std::string& mode, std::uint64_t size, int conns) {
  const sockaddr_in sa = parseAddr(addr);
  std::atomic<int> ready{0};
  std::vector<std::uint64_t> moved(static_cast<std::size_t>(conns));
  std::vector<std::thread> threads;
  // The clock starts when every connection is open, so setup is not counted as transfer.
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back(
        [&, i] { moved[static_cast<std::size_t>(i)] = bulkOne(sa, mode, size, ready, conns); });
  }
  while (ready.load() < conns) std::this_thread::yield();
  const auto start = Clock::now();
  for (auto& t : threads) t.join();
  const double s = seconds(Clock::now() - start);
  std::uint64_t total = 0;
  for (auto m : moved) total += m;
  const std::uint64_t expected =
      static_cast<std::uint64_t>(conns) * size * (mode == "both" ? 2 : 1);
  std::printf("{\"seconds\":%.6f,\"bytes\":%llu,\"complete\":%s}\n", s,
              static_cast<unsigned long long>(total), total == expected ? "true" : "false");
  return total == expected ? 0 : 1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

int rtt(const std::string& addr, std::size_t msg, int count) {
  const int fd = dial(parseAddr(addr));
  if (fd < 0 || !command(fd, 'E', 0)) die("connect");
  std::vector<char> out(msg, 'p'), in(msg);
  std::vector<double> us;
  const int warmup = 200;
  for (int i = 0; i < warmup + count; ++i) {
    const auto t0 = Clock::now();
    if (!sendAll(fd, out.data(), msg) || !recvAll(fd, in.data(), msg)) die("echo");
    if (i >= warmup) us.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  close(fd);
  std::printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"count\":%d}\n", percentile(us, 0.5),
              percentile(us, 0.99), count);
  return 0;
}

int connrate(const std::string& addr, double duration, int threads) {
  const sockaddr_in sa = parseAddr(addr);
  std::vector<std::vector<double>> ttfb(static_cast<std::size_t>(threads));
  std::atomic<long> failures{0};
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(duration));
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (Clock::now() < until) {
        const auto t0 = Clock::now();
        const int fd = dial(sa);
        char c;
        if (fd >= 0 && recv(fd, &c, 1, 0) == 1) {
          ttfb[static_cast<std::size_t>(t)].push_back(seconds(Clock::now() - t0) * 1e6);
        } else {
          failures.fetch_add(1);
        }
        if (fd >= 0) close(fd);
      }
    });
  }
  for (auto& w : workers) w.join();
  const double s = seconds(Clock::now() - start);
  std::vector<double> all;
  for (auto& v : ttfb) all.insert(all.end(), v.begin(), v.end());
  std::printf("{\"per_second\":%.1f,\"ttfb_p50_us\":%.1f,\"ttfb_p99_us\":%.1f,\"count\":%zu,"
              "\"failures\":%ld}\n",
              static_cast<double>(all.size()) / s, percentile(all, 0.5), percentile(all, 0.99),
              all.size(), failures.load());
  return 0;
}

int httpget(const std::string& addr, const std::string& host, const std::string& path) {
  const int fd = dial(parseAddr(addr));
  if (fd < 0) die("connect");
  const auto start = Clock::now();
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (!sendAll(fd, req.data(), req.size())) die("send");
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (recv(fd, &c, 1, 0) != 1) die("response head");
    head.push_back(c);
  }
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const auto at = lower.find("content-length:");
  if (at == std::string::npos) die("no content-length");
  const std::uint64_t length = std::stoull(head.substr(at + 15));
  const std::uint64_t got = drainBytes(fd, length);
  const double s = seconds(Clock::now() - start);
  close(fd);
  std::printf("{\"seconds\":%.6f,\"bytes\":%llu,\"complete\":%s}\n", s,
              static_cast<unsigned long long>(got), got == length ? "true" : "false");
  return got == length ? 0 : 1;
}

int hold(const std::string& addr, int count) {
  const sockaddr_in sa = parseAddr(addr);
  // In batches, so that no connection waits long for the tunnel to carry it.
  constexpr int kBatch = 500;
  std::vector<int> fds;
  while (static_cast<int>(fds.size()) < count) {
    const std::size_t first = fds.size();
    for (int i = 0; i < kBatch && static_cast<int>(fds.size()) < count; ++i) {
      const int fd = dial(sa);
      if (fd < 0) die("connect");
      fds.push_back(fd);
    }
    // Every connection answers once, so each is joined end to end before we report.
    for (std::size_t i = first; i < fds.size(); ++i) {
      char c = 'p';
      if (!sendAll(fds[i], &c, 1) || !recvAll(fds[i], &c, 1)) die("echo");
    }
  }
  std::printf("{\"held\":%d}\n", count);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  for (int fd : fds) close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 1 && a[0] == "serve") return serve();
  if (a.size() == 5 && a[0] == "bulk") return bulk(a[1], a[2], std::stoull(a[3]), std::stoi(a[4]));
  if (a.size() == 4 && a[0] == "rtt") return rtt(a[1], std::stoul(a[2]), std::stoi(a[3]));
  if (a.size() == 4 && a[0] == "connrate") return connrate(a[1], std::stod(a[2]), std::stoi(a[3]));
  if (a.size() == 4 && a[0] == "httpget") return httpget(a[1], a[2], a[3]);
  if (a.size() == 3 && a[0] == "hold") return hold(a[1], std::stoi(a[2]));
  std::fprintf(stderr, "usage: see the comment at the top of bench/loadgen.cpp\n");
  return 2;
}
