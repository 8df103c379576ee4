// Counts the heap allocations of the streaming thread's cycle: a thread runs
// over one end of a local datagram pair, this program plays the controller on
// the other, answering a version request and then sending ready statuses, once
// with a queued batch and once with a command queued before every status (as a
// control loop does). Allocations made while the cycles run must be none; the
// program itself uses preallocated buffers only in its timed part.
//
// Usage: stmo_cycle [cycles]   prints "batch_allocations=<n> single_allocations=<n>"
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "alloc_count.hpp"
#include "core/byte_order.hpp"
#include "stmo/driver.hpp"
#include "stmo/runner.hpp"

using namespace korvane;
using namespace korvane::stmo;

namespace {

std::array<std::uint8_t, 2048> g_rx;
std::array<std::uint8_t, 132> g_status;

void send_status(int fd, std::uint32_t seq) {
  bytes::BeWriter w(g_status);
  w.write<std::uint32_t>(0).write<std::uint32_t>(3).write(seq).write<std::uint8_t>(0x07);
  (void)::send(fd, g_status.data(), g_status.size(), 0);
}

// Reads datagrams until the motion command answering `seq` (or 1 s).
bool await_answer(int fd, std::uint32_t seq) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
    const ssize_t n = ::recv(fd, g_rx.data(), g_rx.size(), 0);
    if (n >= 12 && bytes::load_be<std::uint32_t>(g_rx, 0) == 5 && bytes::load_be<std::uint32_t>(g_rx, 8) == seq) {
      return true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long cycles = argc > 1 ? std::atol(argv[1]) : 2000;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return 2;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  const int controller = fds[1];

  ThreadHandle handle = ThreadHandle::create();
  auto [tx, rx] = channel<ToThreadMessage>();
  auto received = std::make_shared<RxQueue>();
  auto loop = std::make_shared<ControlLoopSignal>();
  auto pending = spawn_worker(WorkerOptions{workers::kStmo, std::nullopt, ErroredFlag()},
                              StreamRunner(handle.to_pass_in(), OwnedFd(fds[0]), std::move(rx), received, loop,
                                           false));
  if (!pending || !start_thread(handle, *pending, blocking_waiter)) return 2;

  // Version 3: double layout, command-position requests every 128 ms.
  const std::array<std::uint8_t, 8> version{0, 0, 0, 6, 0, 0, 0, 3};
  (void)::send(controller, version.data(), version.size(), 0);

  // A batch big enough for every cycle; warm-up cycles let the queues settle.
  std::vector<MotionCommandPacket> batch(static_cast<std::size_t>(cycles) + 150);
  const StmoHandle done = StmoHandle::create();
  (void)tx.send(QueuedCommands{std::move(batch), done.writer()});
  (void)handle.wake();
  std::uint32_t seq = 1;
  for (int i = 0; i < 150; ++i, ++seq) {
    send_status(controller, seq);
    if (!await_answer(controller, seq)) return 3;
  }
  long before = g_allocations.load();
  for (long i = 0; i < cycles; ++i, ++seq) {
    send_status(controller, seq);
    if (!await_answer(controller, seq)) return 3;
  }
  const long batch_allocations = g_allocations.load() - before;

  // One command queued before each status. Queueing allocates on this side
  // (the message queue), so only what happens after it is counted.
  long single_allocations = 0;
  for (long i = 0; i < cycles / 4; ++i, ++seq) {
    (void)tx.send(QueuedCommands{MotionCommandPacket{}, std::nullopt});
    (void)handle.wake();
    before = g_allocations.load();
    send_status(controller, seq);
    if (!await_answer(controller, seq)) return 3;
    single_allocations += g_allocations.load() - before;
  }
  std::printf("batch_allocations=%ld single_allocations=%ld\n", batch_allocations, single_allocations);
  std::move(handle).join();
  ::close(controller);
  return batch_allocations == 0 && single_allocations == 0 ? 0 : 1;
}
