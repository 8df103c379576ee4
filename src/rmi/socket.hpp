// The handshake socket of the RMI driver: its blocking steps (connect, write,
// read until a line end) bounded by a deadline and waited through a caller's
// waiter, so a Python caller can let go of the interpreter and see Ctrl-C
// while it waits.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fd.hpp"
#include "core/net.hpp"
#include "core/response_cell.hpp"
#include "core/sliced_wait.hpp"
#include "rmi/errors.hpp"

namespace korvane::rmi {

// The blocking steps of the handshake, each bounded by `deadline`; a time
// running out is a TimedOut I/O error. Interrupted calls are repeated. The
// session connection is opened the same way and then handed to the runner.
class HandshakeSocket {
 public:
  using Clock = std::chrono::steady_clock;

  HandshakeSocket(Waiter waiter, Clock::time_point deadline) : waiter_(std::move(waiter)), deadline_(deadline) {}

  std::expected<void, IoError> connect(const IpAddress& address, std::uint16_t port);
  std::expected<void, IoError> set_nodelay();
  std::expected<void, IoError> write_all(std::string_view bytes);
  // Reads until the received bytes hold a CR LF or the peer closes; returns
  // everything received.
  std::expected<std::string, IoError> read_line_bytes();
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  // The connected, non-blocking socket.
  OwnedFd release() && { return std::move(fd_); }

 private:
  // Waits until the socket is ready for `events` or the deadline passes.
  std::expected<void, IoError> wait_ready(short events, std::string_view what);

  Waiter waiter_;
  Clock::time_point deadline_;
  OwnedFd fd_;
};

}  // namespace korvane::rmi
