// A native HSPO sender for the benchmarks: joint-angle datagrams (60 bytes,
// index counting up, clock in steps of 8000 us) from a loopback address of its
// own to a receiver, so that the sender is out of the receive figures.
//
//   hspo_sender --from 127.0.4.231 --to 127.0.4.230:PORT --count N
//               [--burst B | --rate R] [--cpu N]
//
// --burst B: sends B datagrams each time a byte arrives on standard input (the
//            receiver asks for the next burst once it has taken the last), and
//            ends when standard input closes;
// --rate R:  R datagrams per second, paced by the clock;
// neither:   as fast as the socket takes them.
// Prints "sent <n>" at the end.
#include <array>

#include "native.hpp"

namespace {

std::array<std::uint8_t, 60> joint_packet(std::uint32_t index) {
  std::array<std::uint8_t, 60> d{};
  bench::store_be<std::uint32_t>(d, 0, 1);                // version
  bench::store_be<std::uint32_t>(d, 4, index);            // index
  bench::store_be<std::uint32_t>(d, 8, index * 8000u);    // clock, us
  bench::store_be<std::uint16_t>(d, 12, 4);               // type: joint angles
  bench::store_be<std::uint16_t>(d, 14, 1);               // motion group
  for (std::size_t j = 0; j < 9; ++j) bench::store_be<float>(d, 16 + 4 * j, 0.001f * static_cast<float>(index));
  return d;  // status and io 0
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options o(argc, argv);
  bench::pin(o);
  const std::string to = o.text("to", "127.0.4.230:50000");
  const auto colon = to.rfind(':');
  const sockaddr_in target = bench::address(to.substr(0, colon), std::atoi(to.c_str() + colon + 1));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in self = bench::address(o.text("from", "127.0.4.231"), 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    bench::Options::die("cannot bind: " + std::string(strerror(errno)));
  }
  const long count = o.number("count", 30000);
  const long burst = o.number("burst", 0);
  const double rate = o.real("rate", 0.0);

  std::vector<std::array<std::uint8_t, 60>> datagrams;
  datagrams.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) datagrams.push_back(joint_packet(static_cast<std::uint32_t>(i)));

  const auto send_one = [&](long i) {
    const auto& d = datagrams[static_cast<std::size_t>(i)];
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  };
  long sent = 0;
  if (burst > 0) {
    char go;
    while (sent < count && read(0, &go, 1) == 1) {
      for (long k = 0; k < burst && sent < count; ++k) send_one(sent++);
    }
  } else {
    const std::int64_t start = bench::now_ns();
    const double step_ns = rate > 0 ? 1e9 / rate : 0.0;
    for (; sent < count; ++sent) {
      if (step_ns > 0) {
        const auto due = start + static_cast<std::int64_t>(step_ns * static_cast<double>(sent));
        while (bench::now_ns() < due) {
        }
      }
      send_one(sent);
    }
  }
  std::printf("sent %ld\n", sent);
  close(fd);
  return 0;
}
