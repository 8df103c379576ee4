// What the native peers and floor clients of the benchmarks share: options,
// sockets, the clock, CPU pinning, percentiles, and the rule that a peer ends
// by itself: when the benchmark that started it closes its standard input, or
// when its time is up.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/byte_order.hpp"

namespace bench {

// "--name value" pairs and "--flag" switches.
class Options {
 public:
  Options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string key = argv[i];
      if (key.rfind("--", 0) != 0) die("unexpected argument " + key);
      key = key.substr(2);
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
        values_[key] = argv[++i];
      } else {
        values_[key] = "";
      }
    }
  }
  std::string text(const std::string& key, const std::string& fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : it->second;
  }
  long number(const std::string& key, long fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : std::atol(it->second.c_str());
  }
  double real(const std::string& key, double fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? fallback : std::atof(it->second.c_str());
  }
  bool flag(const std::string& key) const { return values_.count(key) != 0; }

  [[noreturn]] static void die(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(2);
  }

 private:
  std::map<std::string, std::string> values_;
};

inline std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// --cpu N: this process on CPU N only.
inline void pin(const Options& o) {
  const long cpu = o.number("cpu", -1);
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(cpu), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) Options::die("sched_setaffinity: " + std::string(strerror(errno)));
}

inline sockaddr_in address(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Options::die("not an IPv4 address: " + host);
  return a;
}

inline void set_nodelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A listening TCP socket; port 0 lets the system choose (port_of tells it).
inline int listen_tcp(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = address(host, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    Options::die("cannot listen on " + host + ":" + std::to_string(port) + ": " + strerror(errno));
  }
  return fd;
}

inline int port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A blocking TCP connection with no-delay, as a minimal client makes it.
inline int connect_tcp(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = address(host, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    Options::die("cannot connect to " + host + ":" + std::to_string(port) + ": " + strerror(errno));
  }
  set_nodelay(fd);
  return fd;
}

inline void send_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd w{fd, POLLOUT, 0};
        poll(&w, 1, 100);
        continue;
      }
      return;  // the other side went away; its end is seen on the next read
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// Reads into `buf` until it holds at least `need` bytes; false when the
// connection ends first.
inline bool recv_until(int fd, std::string& buf, std::size_t need) {
  char chunk[65536];
  while (buf.size() < need) {
    const ssize_t k = recv(fd, chunk, sizeof chunk, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(k));
  }
  return true;
}

// Adds a socket to an epoll set, for reading.
inline void watch(int epoll, int fd) {
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = fd;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
}

// The bytes of a received or built text, for the byte-order readers.
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::span<std::uint8_t> bytes_of(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

using korvane::bytes::load_be;
using korvane::bytes::load_le;
using korvane::bytes::store_be;
using korvane::bytes::store_le;

// When the peer stops: its standard input ended (the benchmark is done or
// gone) or --seconds (default 600) have passed.
class Lifetime {
 public:
  explicit Lifetime(const Options& o) : deadline_(now_ns() + static_cast<std::int64_t>(o.real("seconds", 600) * 1e9)) {}
  // Cheap enough for a busy loop: the input is looked at every 20 ms.
  bool over() {
    const std::int64_t now = now_ns();
    if (now > deadline_) return true;
    if (now < next_look_) return false;
    next_look_ = now + 20000000;
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) == 1) {
      char c;
      return read(0, &c, 1) <= 0;
    }
    return false;
  }

 private:
  std::int64_t deadline_;
  std::int64_t next_look_ = 0;
};

// Nearest-rank percentile of sorted samples.
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto i = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

// Prints {"p50_us":..,"p99_us":..,"max_us":..,"count":..} of durations in ns.
inline void print_latencies(std::vector<double> ns, const char* extra = "") {
  std::sort(ns.begin(), ns.end());
  std::printf("{\"count\": %zu, \"p50_us\": %.2f, \"p99_us\": %.2f, \"max_us\": %.2f%s}\n", ns.size(),
              percentile(ns, 0.5) / 1e3, percentile(ns, 0.99) / 1e3, ns.empty() ? 0.0 : ns.back() / 1e3, extra);
  std::fflush(stdout);
}

}  // namespace bench
