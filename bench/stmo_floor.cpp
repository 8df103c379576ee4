// The floor of a Stream Motion turnaround: the least a program can do to
// answer each status. One blocking UDP socket; a status that is ready for
// commands is answered with a fixed double-precision motion command that
// carries the status's sequence number. Ends at the controller's first status
// that is not ready.
//
//   stmo_floor --host 127.0.2.250 [--cpu N]
#include <array>

#include "native.hpp"

int main(int argc, char** argv) {
  const bench::Options o(argc, argv);
  bench::pin(o);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in controller = bench::address(o.text("host", "127.0.2.250"), 60015);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&controller), sizeof controller) != 0) {
    bench::Options::die("connect: " + std::string(strerror(errno)));
  }
  std::array<std::uint8_t, 8> start{0, 0, 0, 0, 0, 0, 0, 3};
  std::array<std::uint8_t, 8> ask_version{0, 0, 0, 6, 0, 0, 0, 3};
  std::array<std::uint8_t, 2048> rx{};
  std::uint32_t version = 0;
  for (;;) {  // start and ask for the version until the controller answers
    send(fd, start.data(), start.size(), 0);
    send(fd, ask_version.data(), ask_version.size(), 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) != 1) continue;
    const ssize_t n = recv(fd, rx.data(), rx.size(), 0);
    if (n >= 8 && bench::load_be<std::uint32_t>(rx, 0) == 6) {
      version = bench::load_be<std::uint32_t>(rx, 4);
      break;
    }
  }
  // Type 5: the three fixed words, data style joints, nine doubles.
  std::array<std::uint8_t, 104> command{};
  bench::store_be<std::uint32_t>(command, 0, 5);
  bench::store_be<std::uint32_t>(command, 4, version);
  command[18] = 1;
  const std::uint8_t fixed[] = {0xFF, 0xFF, 0x33, 0x33, 0x33, 0x33};
  std::memcpy(command.data() + 26, fixed, sizeof fixed);
  for (;;) {
    const ssize_t n = recv(fd, rx.data(), rx.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the controller is gone
    if (n < 13 || bench::load_be<std::uint32_t>(rx, 0) != 0) continue;
    const std::uint8_t bits = rx[12];
    if (bits == 0) break;  // the controller's last status
    if ((bits & 1) == 0) continue;
    std::memcpy(command.data() + 8, rx.data() + 8, 4);
    send(fd, command.data(), command.size(), 0);
  }
  close(fd);
  return 0;
}
