// The floor of HSPO reception: the least a program can do with the same
// traffic. One blocking UDP socket; each datagram from the sender that is a
// joint-angle packet has its fields read (byte order swapped) and is counted.
// It asks the sender for each burst by writing a byte to --go-fd, and takes
// the burst before asking for the next.
//
//   hspo_floor --bind 127.0.4.230 --from 127.0.4.231 --count N --burst B --go-fd FD
//
// Prints "port <n>" once bound (the sender's target), then
// {"per_second": ..., "missed": ...}.
#include <array>

#include "native.hpp"

namespace {

struct Joint {
  std::uint32_t version, index, clock;
  std::uint16_t type, group;
  float joints[9];
  std::uint32_t status, io;
};

volatile float g_sum = 0;

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o(argc, argv);
  bench::pin(o);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in self = bench::address(o.text("bind", "127.0.4.230"), 0);
  const timeval wait{0, 500000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    bench::Options::die("cannot bind: " + std::string(strerror(errno)));
  }
  const in_addr_t sender = bench::address(o.text("from", "127.0.4.231"), 0).sin_addr.s_addr;
  const long count = o.number("count", 30000);
  const long burst = o.number("burst", 150);
  const int go = static_cast<int>(o.number("go-fd", -1));
  std::printf("port %d\n", bench::port_of(fd));
  std::fflush(stdout);

  std::array<std::uint8_t, 2048> rx{};
  long taken = 0;
  long missed = 0;
  const std::int64_t start = bench::now_ns();
  for (long asked = 0; asked < count; asked += burst) {
    const char g = 'g';
    if (write(go, &g, 1) != 1) bench::Options::die("the sender is gone");
    const long want = std::min(burst, count - asked);
    long got = 0;
    while (got < want) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd, rx.data(), rx.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // nothing for 0.5 s: the rest of the burst is lost
      if (n < 60 || from.sin_addr.s_addr != sender) continue;
      Joint j{};
      j.version = bench::load_be<std::uint32_t>(rx, 0);
      j.index = bench::load_be<std::uint32_t>(rx, 4);
      j.clock = bench::load_be<std::uint32_t>(rx, 8);
      j.type = bench::load_be<std::uint16_t>(rx, 12);
      if (j.type != 4) continue;
      j.group = bench::load_be<std::uint16_t>(rx, 14);
      for (int k = 0; k < 9; ++k) j.joints[k] = bench::load_be<float>(rx, 16 + 4 * static_cast<std::size_t>(k));
      j.status = bench::load_be<std::uint32_t>(rx, 52);
      j.io = bench::load_be<std::uint32_t>(rx, 56);
      g_sum = g_sum + j.joints[0];
      ++got;
    }
    taken += got;
    missed += want - got;
  }
  const double seconds = static_cast<double>(bench::now_ns() - start) / 1e9;
  std::printf("{\"per_second\": %.1f, \"missed\": %ld}\n", static_cast<double>(taken) / seconds, missed);
  close(fd);
  return 0;
}
