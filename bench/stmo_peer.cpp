// A native Stream Motion controller for the benchmarks: it waits for one
// client's start and version request, then sends a status every period and
// busy-polls for the command answering it (the motion command carrying the
// status's sequence number), measuring the turnaround of each status. A status
// not answered before the next is due counts as missed. After the last cycle a
// status that is not ready for commands tells the client it is over.
//
//   stmo_peer --host 127.0.2.250 [--cycles 10000] [--period 0.008] [--version 3]
//             [--cpu N] [--fifo PRIORITY]
//
// Prints "ready" once bound, then one JSON line of figures:
// {"cycles", "answered", "missed", "p50_us", "p99_us", "max_us"}.
#include <sched.h>

#include <array>

#include "native.hpp"

int main(int argc, char** argv) {
  const bench::Options o(argc, argv);
  bench::pin(o);
  if (const long fifo = o.number("fifo", 0); fifo > 0) {
    sched_param p{};
    p.sched_priority = static_cast<int>(fifo);
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) bench::Options::die("sched_setscheduler: " + std::string(strerror(errno)));
  }
  const long cycles = o.number("cycles", 10000);
  const auto period_ns = static_cast<std::int64_t>(o.real("period", 0.008) * 1e9);
  const auto version = static_cast<std::uint32_t>(o.number("version", 3));

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in self = bench::address(o.text("host", "127.0.2.250"), 60015);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    bench::Options::die("cannot bind port 60015: " + std::string(strerror(errno)));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // The handshake: the start datagram, then the version request.
  std::array<std::uint8_t, 4096> rx{};
  sockaddr_in client{};
  socklen_t client_len = sizeof client;
  const std::int64_t give_up = bench::now_ns() + 30'000'000'000;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) {
      if (bench::now_ns() > give_up) bench::Options::die("no client");
      continue;
    }
    client_len = sizeof client;
    const ssize_t n = recvfrom(fd, rx.data(), rx.size(), 0, reinterpret_cast<sockaddr*>(&client), &client_len);
    if (n >= 8 && bench::load_be<std::uint32_t>(rx, 0) == 6) break;
  }
  std::array<std::uint8_t, 8> version_reply{};
  bench::store_be<std::uint32_t>(version_reply, 0, 6);
  bench::store_be<std::uint32_t>(version_reply, 4, version);
  sendto(fd, version_reply.data(), version_reply.size(), 0, reinterpret_cast<const sockaddr*>(&client), client_len);

  // A ready status (ready, command received, system ready); only its
  // sequence number changes from cycle to cycle.
  std::array<std::uint8_t, 132> status{};
  bench::store_be<std::uint32_t>(status, 4, 3);
  status[12] = 0x07;
  bench::set_nonblocking(fd);  // busy-polled from here on

  std::vector<double> turnaround;
  turnaround.reserve(static_cast<std::size_t>(cycles));
  long missed = 0;
  std::int64_t next_tick = bench::now_ns();
  for (long seq = 1; seq <= cycles; ++seq) {
    bench::store_be<std::uint32_t>(status, 8, static_cast<std::uint32_t>(seq));
    const std::int64_t sent = bench::now_ns();
    sendto(fd, status.data(), status.size(), 0, reinterpret_cast<const sockaddr*>(&client), client_len);
    next_tick = std::max(next_tick + period_ns, sent);
    bool answered = false;
    for (;;) {
      std::int64_t now = bench::now_ns();
      if (now >= next_tick) break;
      const ssize_t n = recv(fd, rx.data(), rx.size(), 0);
      if (n < 12) continue;
      now = bench::now_ns();
      const std::uint32_t type = bench::load_be<std::uint32_t>(rx, 0);
      if (!answered && (type == 1 || type == 5) && bench::load_be<std::uint32_t>(rx, 8) == static_cast<std::uint32_t>(seq)) {
        answered = true;
        turnaround.push_back(static_cast<double>(now - sent));
      }
    }
    if (!answered) ++missed;
  }
  bench::store_be<std::uint32_t>(status, 8, static_cast<std::uint32_t>(cycles + 1));
  status[12] = 0;  // not ready: the end
  sendto(fd, status.data(), status.size(), 0, reinterpret_cast<const sockaddr*>(&client), client_len);

  const std::string extra = ", \"cycles\": " + std::to_string(cycles) + ", \"answered\": " +
                            std::to_string(turnaround.size()) + ", \"missed\": " + std::to_string(missed);
  bench::print_latencies(std::move(turnaround), extra.c_str());
  close(fd);
  return 0;
}
