// The floor of a Stream Motion turnaround: the least a program can do to
// answer each status. One blocking UDP socket; a status that is ready for
// commands is answered with a fixed double-precision motion command that
// carries the status's sequence number. Ends at the controller's first status
// that is not ready.
//
//   stmo_floor --host 127.0.2.250 [--cpu N]
#include <array>

#include "native.hpp"

namespace {

std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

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
    if (n >= 8 && get32(rx.data()) == 6) {
      version = get32(rx.data() + 4);
      break;
    }
  }
  // Type 5: the three fixed words, data style joints, nine doubles.
  std::array<std::uint8_t, 104> command{};
  put32(command.data(), 5);
  put32(command.data() + 4, version);
  command[18] = 1;
  const std::uint8_t fixed[] = {0xFF, 0xFF, 0x33, 0x33, 0x33, 0x33};
  std::memcpy(command.data() + 26, fixed, sizeof fixed);
  for (;;) {
    const ssize_t n = recv(fd, rx.data(), rx.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the controller is gone
    if (n < 13 || get32(rx.data()) != 0) continue;
    const std::uint8_t bits = rx[12];
    if (bits == 0) break;  // the controller's last status
    if ((bits & 1) == 0) continue;
    std::memcpy(command.data() + 8, rx.data() + 8, 4);
    send(fd, command.data(), command.size(), 0);
  }
  close(fd);
  return 0;
}
