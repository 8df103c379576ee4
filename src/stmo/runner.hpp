// The streaming thread "fanuc-stmo-runner": the only place where Stream Motion
// datagrams are sent and received. The controller sets the pace: each status
// that reports ready for commands is answered at once with exactly one motion
// command (the next queued one, the repeat of the last one, or nothing while a
// control loop is told instead). Besides, the thread sends what the driver asks
// for through its message queue, asks for the command position every 128 ms
// and hands every decoded datagram back through the received-packet queue.
//
// The answering path (receive, decode, queue, encode, send) allocates nothing:
// every buffer is made at set-up and the command queue keeps its room.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "core/channel.hpp"
#include "core/log.hpp"
#include "core/receive_until_would_block.hpp"
#include "core/thread_util.hpp"
#include "stmo/datagram.hpp"
#include "stmo/messages.hpp"
#include "stmo/socket.hpp"

namespace korvane::stmo {

using StmoThreadError = GeneralThreadError<>;

// Send time-outs, and the command-position polling period.
namespace timing {
inline constexpr Duration kControlSend = std::chrono::milliseconds(24);  // start, version request, stop
inline constexpr Duration kMotionSend = std::chrono::milliseconds(6);
inline constexpr Duration kPositionSend = std::chrono::milliseconds(2);
inline constexpr Duration kPositionPeriod = std::chrono::milliseconds(128);
inline constexpr Duration kRetryStep = std::chrono::microseconds(500);
// Once the stream was started, a controller that sends no status for this
// long while a batch is queued or a control loop waits is taken as silent.
inline constexpr Duration kSilence = std::chrono::seconds(1);
// While a control loop is entered and the controller silent, the thread
// looks this often whether the loop has begun to wait.
inline constexpr Duration kLoopLook = std::chrono::milliseconds(100);
}  // namespace timing

// Header version of the start and version-request datagrams, whatever the
// protocol version is.
inline constexpr std::uint32_t kStartVersion = 3;

// Receive failures in a row after which one receive pass gives up.
inline constexpr int kMaxRecvErrorsPerPass = 64;

// The thread's body (see thread_util's start-up pattern).
class StreamRunner {
 public:
  StreamRunner(ThreadHandle thread, OwnedFd socket, Receiver<ToThreadMessage> messages,
               std::shared_ptr<RxQueue> received, std::shared_ptr<ControlLoopSignal> signal,
               bool send_last_command);
  StreamRunner(StreamRunner&&) noexcept = default;
  ~StreamRunner();

  std::expected<SocketRegistration, StmoThreadError> socket() {
    return SocketRegistration{socket_.get(), interest::kUdpSocket};
  }
  // The loop. Ends normally on the stop flag; a failure of the readiness wait
  // ends it with that error (after the stop datagram, once the stream was
  // started), so the connection counts as errored.
  std::expected<void, StmoThreadError> run(WorkerIo& io);

  // One receive pass: reads datagrams through `receive(buffer)` (the byte
  // count, or the errno) until the socket would block. The socket is
  // registered edge-triggered, so datagrams left queued are announced only by
  // the next one to arrive, and once the receive buffer is full none arrives:
  // an empty datagram or a failed receive is logged and the pass reads on. An
  // interrupted receive is retried; a socket that fails kMaxRecvErrorsPerPass
  // times in a row ends the pass rather than spin the thread. The thread
  // receives from its own socket; a test may script the receives.
  template <class Receive>
  void receive_pass(Receive&& receive);

 private:
  using Clock = std::chrono::steady_clock;

  void message_pass();
  // Decodes one received datagram, hands it to the driver and answers it.
  void take_datagram(std::span<const std::uint8_t> datagram);
  void answer(const RobotStatusPacket& status);
  // Sends the front command with `seq`; false when nothing was queued or the
  // send failed (the command then stays at the front).
  bool send_front(std::uint32_t seq);
  void nothing_queued(const RobotStatusPacket& status);
  void command_position_check();
  // The controller's silence: once the stream was started, no status for
  // timing::kSilence while something waits on it (a queued command, a control
  // loop's wait) drops every queued command, ends the batches and the loop's
  // waits with the silence error, and writes a warning record. The stream
  // itself goes on: a controller that resumes is answered as before.
  void silence_check();
  // How long the readiness wait may last for the silence to be seen in time
  // (none: until an event).
  std::optional<Duration> silence_wait() const;
  // The end of the thread: the running flag cleared, the received-packet
  // queue closed, every batch still queued ended with "Not connected", every
  // control-loop waiter woken.
  void finish();

  std::expected<void, StreamMotionError> send(const TxPackets& packet, std::uint32_t header_version,
                                              std::optional<Duration> timeout);
  std::expected<void, StreamMotionError> retry_sending(const TxPackets& packet, std::uint32_t header_version,
                                                       Duration timeout);
  std::expected<void, StreamMotionError> send_motion(const MotionCommandPacket& packet);

  ThreadHandle thread_;
  OwnedFd socket_;
  Receiver<ToThreadMessage> messages_;
  std::shared_ptr<RxQueue> received_;
  std::shared_ptr<ControlLoopSignal> signal_;
  bool send_last_command_;

  Fifo<QueuedCommands> commands_;
  Clock::time_point last_position_request_{};
  std::uint32_t protocol_version_ = 0;
  // The last command that went out, repeated while nothing is queued.
  std::optional<MotionCommandPacket> last_sent_;
  // The ready status a control loop was told of and that is still unanswered:
  // a command the loop queues now answers it at once, within the cycle. Until
  // the next status arrives.
  std::optional<std::uint32_t> loop_status_;
  // Set by the first Start: from then on statuses are due.
  bool stream_started_ = false;
  // The last status received, or the Start when none came since.
  Clock::time_point last_heard_{};
  // Since when something has been waiting on the controller: a queued
  // command, or a control loop's wait; none while nothing waits.
  std::optional<Clock::time_point> waited_on_since_;
  std::unique_ptr<std::array<std::uint8_t, kRxBufferSize>> rx_;
  std::unique_ptr<std::array<std::uint8_t, kTxBufferSize>> tx_;
  bool finished_ = false;
};

template <class Receive>
void StreamRunner::receive_pass(Receive&& receive) {
  receive_until_would_block(
      kMaxRecvErrorsPerPass, [&] { return receive(std::span<std::uint8_t>(*rx_)); },
      [&](std::size_t n) {
        // An empty datagram is passed over, but it is a datagram: it ends a
        // run of failures.
        if (n == 0) log::warn(kDriverTarget, "Received empty packet");
        else take_datagram(std::span<const std::uint8_t>(rx_->data(), n));
        return true;
      },
      [](int code) { log::error(kDriverTarget, "Error receiving packet: {}", os_error_debug(OsError{code})); });
}

}  // namespace korvane::stmo
