/*
 * Runs the handshake's blocking socket steps on a non-blocking TCP socket, all bounded by one
 * shared deadline. connect, write_all and read_line_bytes each try their system call first. When
 * the call would block, they go through wait_ready, which hands the time left to the waiter and
 * polls the socket one slice at a time. The deadline is read again at every wait, so set_deadline
 * changes the bound of the steps still to come.
 */
#include "rmi/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane::rmi {

// ---- HandshakeSocket ----

std::expected<void, IoError> HandshakeSocket::wait_ready(short events, std::string_view what) {
  const int fd = fd_.get();
  auto left = std::chrono::duration_cast<Duration>(deadline_ - Clock::now());
  // Time already past is clamped to zero so the waiter gets no negative budget. ppoll also counts
  // an error or hang-up as ready, so each caller learns the real outcome from its own next call.
  const bool ready = waiter_(std::max(left, Duration::zero()), [&](Duration slice) {
    pollfd p{fd, events, 0};
    // The slice count is split as nanoseconds: 1'250'000'000 gives 1 s and 250'000'000 ns.
    timespec ts{static_cast<time_t>(slice.count() / 1'000'000'000),
                static_cast<long>(slice.count() % 1'000'000'000)};
    const int n = ::ppoll(&p, 1, &ts, nullptr);
    return n > 0;  // an interruption counts as not yet: the next slice polls again
  });
  if (!ready) return std::unexpected(IoError::custom(IoErrorKind::TimedOut, std::string(what)));
  return {};
}

std::expected<void, IoError> HandshakeSocket::connect(const IpAddress& address, std::uint16_t port) {
  auto fd = start_tcp_connect(address, port);
  if (!fd) return std::unexpected(IoError::from_errno(fd.error().code));
  // Stored before waiting because wait_ready polls fd_.
  fd_ = std::move(*fd);
  if (auto r = wait_ready(POLLOUT, "connection timed out"); !r) return r;
  int err = 0;
  socklen_t len = sizeof err;
  // Writable after a non-blocking connect only means the attempt finished; SO_ERROR tells whether
  // it succeeded, and a failing getsockopt reports its own errno.
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

std::expected<void, IoError> HandshakeSocket::set_nodelay() {
  const int one = 1;
  if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<void, IoError> HandshakeSocket::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE. A partial
    // send of 6 of 10 bytes drops those 6 and loops for the other 4.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto r = wait_ready(POLLOUT, "timed out writing FRC_Connect"); !r) return r;
    } else {
      return std::unexpected(n == 0 ? IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer")
                                    : IoError::from_errno(errno));
    }
  }
  return {};
}

std::expected<std::string, IoError> HandshakeSocket::read_line_bytes() {
  std::string received;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      // The whole buffer is searched each time, so a CR LF split across two reads is still found;
      // bytes after it are returned too.
      if (received.find("\r\n") != std::string::npos) return received;
      // A reply never comes near this size; refuse to gather without end.
      if (received.size() > (1u << 20)) return received;
    } else if (n == 0) {
      return received;  // the controller closed: what arrived is the reply
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto r = wait_ready(POLLIN, "timed out waiting for the FRC_Connect reply"); !r)
        return std::unexpected(std::move(r.error()));
    } else {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
}

}  // namespace korvane::rmi
