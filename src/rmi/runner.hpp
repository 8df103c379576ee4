// The RMI connection thread "fanuc-rmi-runner": it alone owns the session
// connection to the controller. Requests reach it as RunnerMessages on an
// unbounded queue and it writes them as lines.
//
// A controller answers a command at once but an instruction only once it has
// executed it, so replies come out of request order. The runner therefore
// pairs each reply by what it names: an instruction reply by its SequenceID,
// a command reply with the oldest command of its name in flight. At most
// `buffer_cnt` instructions are written and unanswered (the controller's
// motion buffer); commands are never held behind them, but for FRC_Initialize,
// which restarts the numbering and so waits until every instruction submitted
// before it is answered, and holds back the instructions submitted after it.
// A line whose category names a packet the driver does not know answers no
// request and is dropped. An FRC_Abort that the controller accepts ends every
// instruction submitted before it, written or still held back, and a waiting
// FRC_Initialize submitted before it; what it ends is never written.
//
// Every request ends. When the connection is lost (a read or a write fails,
// the controller closes it, the poll fails), the thread leaves its loop,
// raises `errored` and marks the connection no longer running, and only then
// answers what is left: each request still queued or in flight with
// Disconnected, and the request whose write the connection refused with
// what that write met. A caller woken by one of these outcomes therefore
// finds the connection lost and can connect again at once. Before a refused
// write ends the connection, the replies already in the socket are read and
// reach their requests.
//
// disconnect() (and the driver's destruction) queues the disconnect line
// ahead of every line not yet started and sets `stop`. A line partly written
// is finished first. Requests not yet started are then dropped, each
// answered with Disconnected, possibly while the connection is still marked
// running: it is marked so until the disconnect line is written, or for up
// to the stop grace when the connection does not take the line. Requests
// already written keep waiting for their replies until the mark, and those
// unanswered end with Disconnected after it. No caller can see a request
// ended while the connection still runs: disconnect() keeps every other call
// on the driver out until the thread has ended.
//
// The controller's FRC_Terminate notice ends every request, queued or in
// flight, with SystemFault at once; the connection itself runs on until it
// is lost or disconnected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/thread_util.hpp"
#include "rmi/rmi_handle.hpp"
#include "rmi/socket.hpp"

namespace korvane::rmi {

inline constexpr std::string_view kDriverTarget = "korvane::rmi::driver";
inline constexpr std::string_view kHandleTarget = "korvane::rmi::rmi_handle";

// One unit of the queue from the driver to the runner.
struct RunnerMessage {
  enum class Kind : std::uint8_t {
    Send,       // an ordinary request, written in queue order
    Terminate,  // the disconnect line: the runner ends once it is written
  };
  Kind kind = Kind::Send;
  std::string line;  // framed, ending in CR LF
  RequestWriter writer;
  bool to_front = false;  // Terminate: ahead of every line not yet started
  // An instruction, with the SequenceID its reply carries.
  bool instruction = false;
  std::uint32_t sequence_id = 0;
};

// Timing of the loop.
struct RunnerTimings {
  // Poll time-out with nothing to write, and with lines waiting.
  std::chrono::milliseconds idle_wait{8};
  std::chrono::milliseconds busy_wait{96};
  // After `stop`: how long the runner keeps trying to write a queued
  // disconnect line that the connection does not take at once.
  std::chrono::milliseconds stop_grace{1000};
};

// Connects to `address`:`port` (at most `connect_timeout`), starts the runner
// on that connection and attaches it to `owner` (its join handle and waker).
// Blocks through `waiter` until the connection is up and the thread has
// handed back its waker. Returns the connection's errored flag, or
// SendFailed: the connection failed (with its errno) or timed out, the thread
// could not be spawned, or it failed its set-up ("receiving on a closed
// channel").
RmiResult<ErroredFlag> start_runner(ThreadHandle& owner, const IpAddress& address, std::uint16_t port,
                                    Receiver<RunnerMessage> receiver, std::uint8_t buffer_cnt,
                                    std::optional<ThreadConfig> thread_config, const Waiter& waiter,
                                    Duration connect_timeout, RunnerTimings timings = {});

}  // namespace korvane::rmi
