// The sockets of the RMI driver: the controller's address, an owned file
// descriptor, and the handshake's blocking steps (connect, write, read until a
// line end) bounded by a deadline and waited through a caller's waiter, so a
// Python caller can let go of the interpreter and see Ctrl-C while it waits.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/fd.hpp"
#include "core/response_cell.hpp"
#include "rmi/errors.hpp"

namespace korvane::rmi {

// An IPv4 or IPv6 address.
class IpAddress {
 public:
  static IpAddress v4(std::array<std::uint8_t, 4> bytes);
  static IpAddress v6(std::array<std::uint8_t, 16> bytes);
  // Dotted decimal first, then the IPv6 text forms; the error is the parser's message.
  static std::expected<IpAddress, std::string> parse(std::string_view text);

  bool is_v6() const { return v6_; }
  // Dotted decimal, or the compressed IPv6 form.
  std::string text() const;
  // The socket address of this address and `port`, and its length.
  socklen_t sockaddr_for(std::uint16_t port, sockaddr_storage& out) const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

// One slice of a blocking step: blocks for at most the slice and returns true
// once the awaited event happened.
using BlockStep = std::function<bool(Duration)>;
// Blocks through `step` for at most `limit` (nullopt: no limit), in slices,
// giving the caller a turn between them; returns whether the event happened.
// It may throw (a Python signal handler's exception), which ends the wait.
using Waiter = std::function<bool(std::optional<Duration>, const BlockStep&)>;

// A waiter that only blocks (C++ callers, tests).
bool plain_waiter(std::optional<Duration> limit, const BlockStep& step);

// A non-blocking TCP socket whose connection to `address`:`port` has been
// started (a connection still in progress counts as opened).
std::expected<OwnedFd, IoError> start_tcp_connect(const IpAddress& address, std::uint16_t port);

// The blocking steps of the handshake, each bounded by `deadline`; a time
// running out is a TimedOut I/O error. Interrupted calls are repeated.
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

 private:
  // Waits until the socket is ready for `events` or the deadline passes.
  std::expected<void, IoError> wait_ready(short events, std::string_view what);

  Waiter waiter_;
  Clock::time_point deadline_;
  OwnedFd fd_;
};

}  // namespace korvane::rmi
