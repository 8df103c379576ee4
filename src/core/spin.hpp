// How long a thread that expects an answer within microseconds looks for it
// without blocking before it blocks. A blocked thread takes tens of
// microseconds to be woken, more on a virtual machine: longer than a loopback
// or LAN round trip to a peer that answers at once. Used by the request-reply
// connection threads (Poller::wait_spinning) and by a Python caller's wait on
// a response.
#pragma once

#include <chrono>

namespace korvane {

inline constexpr std::chrono::microseconds kReplySpin{100};

}  // namespace korvane
