// Reading a datagram socket that is registered edge-triggered: its readiness
// event announces only new arrivals, so what is left queued after a pass is
// announced by the next datagram to arrive, and once the receive buffer is
// full none arrives. A pass therefore reads until the socket would block, past
// a bad datagram or a failed receive, and gives up only on a socket that keeps
// failing, rather than spin its thread.
#pragma once

#include <cerrno>

namespace korvane {

// Calls `receive()`, which returns an expected of a datagram or an errno,
// until it reports would-block. A datagram goes to `take`, which returns false
// when it counts as a failure; an errno other than EINTR (retried) goes to
// `failed`. `max_failures` failures in a row end the pass.
template <class Receive, class Take, class Failed>
void receive_until_would_block(int max_failures, Receive&& receive, Take&& take, Failed&& failed) {
  for (int failures = 0; failures < max_failures;) {
    auto r = receive();
    if (r) {
      failures = take(*r) ? 0 : failures + 1;
      continue;
    }
    const int code = r.error();
    if (code == EAGAIN || code == EWOULDBLOCK) return;
    if (code == EINTR) continue;
    failed(code);
    ++failures;
  }
}

}  // namespace korvane
