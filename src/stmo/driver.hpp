// The Stream Motion driver: binds the UDP socket, spawns the streaming thread
// and from then on talks to it through two queues. Commands are never sent by
// the caller: they wait in the thread's queue for the controller's next ready
// status. Received datagrams are drained into bounded buffers whenever a call
// asks for fresh data.
//
// Every call that blocks takes a Waiter, so that the Python layer can block in
// 100 ms slices with the interpreter lock released (blocking_waiter for C++
// callers).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/sliced_wait.hpp"
#include "core/thread_util.hpp"
#include "stmo/limits.hpp"
#include "stmo/messages.hpp"
#include "stmo/socket.hpp"

namespace korvane::stmo {

// The received datagrams the driver keeps, each buffer bounded (prune).
struct RxStorage {
  static constexpr std::size_t kMaxStatuses = 50;
  static constexpr std::size_t kMaxPositions = 10;
  static constexpr std::size_t kMaxTables = 25;

  std::deque<RobotStatusPacket> statuses;
  std::deque<CommandPositionResponsePacket> positions;
  std::deque<ThresholdTableResponsePacket> tables;
  // How many of the oldest statuses a control loop has passed over: older
  // than the one it was last given. Kept for pull_states, never given to the
  // loop, which must not go back in time.
  std::size_t passed_over = 0;

  // Drops the oldest entries beyond each buffer's limit.
  void prune();
  void clear();
};

// The driver's record of one running streaming thread.
struct StreamMotionConnection {
  ThreadHandle thread;
  Sender<ToThreadMessage> messages;
  std::shared_ptr<RxQueue> received;
  ErroredFlag errored;
  std::shared_ptr<ControlLoopSignal> loop;
  bool started = false;
};

// How long fetch_movement_limits tries before it gives up.
inline constexpr Duration kLimitFetchDeadline = std::chrono::seconds(10);

// A control loop's wait for the next ready status, registered before the
// buffers are looked at so that no notification is lost. While it exists the
// loop counts as waiting, and a silence notice made after its start ends it.
struct StatusWait {
  Listener listener;
  SharedFlag running;
  LoopWaiting waiting;
  std::uint32_t silences_before = 0;

  // The silence error, when the controller was found silent during the wait.
  std::optional<StreamMotionError> silence() const;
};

enum class StatusWaitEnd : std::uint8_t { Notified, TimedOut, ThreadEnded, Silent };

// Waits on `wait` for at most `d`; ends early when the thread has ended.
StatusWaitEnd wait_for_ready_status(const StatusWait& wait, Duration d, const Waiter& waiter);

// A thread that could not be created: its operating-system error goes to
// Python as the interpreter's own OSError, not as a Stream Motion error.
struct ThreadSpawnFailed {
  OsError error;
};
using ConnectError = std::variant<StreamMotionError, ThreadSpawnFailed>;

class StreamMotionDriver {
 public:
  StreamMotionDriver(IpAddress remote, bool send_last_command)
      : remote_(remote), send_last_command_(send_last_command) {}
  StreamMotionDriver(const StreamMotionDriver&) = delete;
  StreamMotionDriver& operator=(const StreamMotionDriver&) = delete;
  // Disconnects (joining the thread).
  ~StreamMotionDriver();

  // Binds the socket and spawns the thread; nothing when a thread runs. Errors:
  // the socket's (Io, Timeout), a failed spawn, NotConnected when the thread
  // ended during its set-up.
  std::expected<void, ConnectError> connect(std::optional<ThreadConfig> config, const Waiter& waiter);
  // Sends start and the version request and waits for the version reply:
  // success as soon as it arrives, NotConnected at once when the thread has
  // ended, Timeout when `timeout` passes first. `timeout_secs` is the caller's
  // figure for the log record.
  std::expected<void, StreamMotionError> start(Duration timeout, double timeout_secs, const Waiter& waiter);
  void stop();
  void disconnect(const Waiter& waiter);
  void refresh();

  std::expected<StmoHandle, StreamMotionError> command_motion(std::vector<MotionCommandPacket> motions);
  std::expected<void, StreamMotionError> command_motion_single(const MotionCommandPacket& motion);

  std::vector<RobotStatusPacket> pull_states();
  std::vector<CommandPositionResponsePacket> pull_command_positions();
  std::optional<CommandPositionResponsePacket> wait_for_command_position(Duration timeout, const Waiter& waiter);
  // Errors: NotConnected, NotStarted, JointDataSizeError (more than 3 extra
  // axes), Timeout when the tables are not all in by `deadline`.
  std::expected<JointMovementLimits, StreamMotionError> fetch_movement_limits(
      unsigned extra_axis, const Waiter& waiter, Duration deadline = kLimitFetchDeadline);

  bool is_connected() const;
  bool is_started() const { return connection_ && connection_->started; }
  bool has_connection_errored() const { return connection_ && connection_->errored.get(); }
  const IpAddress& remote() const noexcept { return remote_; }
  const std::optional<StreamMotionConnection>& connection() const noexcept { return connection_; }

  // The control loop's steps.
  std::expected<void, StreamMotionError> enter_control_loop();
  void exit_control_loop();
  std::expected<void, StreamMotionError> send_loop_command(const MotionCommandPacket& motion);
  std::expected<StatusWait, StreamMotionError> listen_for_status() const;
  // Refreshes, then takes the newest status (older ones stay for pull_states);
  // none when no status came since the one it last took.
  std::optional<RobotStatusPacket> take_newest_status();

 private:
  void send_packet(ToThreadMessage message);
  std::expected<void, StreamMotionError> check_started() const;
  // NotConnected without a connection, NotStarted outside an entered loop.
  std::expected<void, StreamMotionError> check_in_loop() const;

  IpAddress remote_;
  bool send_last_command_;
  std::optional<StreamMotionConnection> connection_;
  RxStorage storage_;
  // Fetched limits by the number of extra axes (0 to 3); cleared on connect.
  std::array<std::optional<JointMovementLimits>, 4> limits_;
};

}  // namespace korvane::stmo
