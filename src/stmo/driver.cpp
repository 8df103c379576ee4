#include "stmo/driver.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "stmo/runner.hpp"

namespace korvane::stmo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Limit-fetch pacing: a sweep of requests at most every 48 ms, 24 ms after
// each request, 25 ms between two looks at the buffer.
constexpr Duration kSweepPeriod = 48ms;
constexpr Duration kRequestGap = 24ms;
constexpr Duration kFetchPoll = 25ms;
constexpr Duration kPositionPoll = 1ms;
constexpr unsigned kMaxExtraAxes = 3;
constexpr std::size_t kTableKinds = 3;

AxisMotionConstraint& constraint_of(JointMovementLimit& limit, std::uint32_t kind) {
  switch (kind) {
    case 0: return limit.velocity;
    case 1: return limit.acceleration;
    default: return limit.jerk;
  }
}

}  // namespace

// ---- RxStorage ----

void RxStorage::prune() {
  while (statuses.size() > kMaxStatuses) {
    statuses.pop_front();
    if (passed_over > 0) --passed_over;
  }
  while (positions.size() > kMaxPositions) positions.pop_front();
  while (tables.size() > kMaxTables) tables.pop_front();
}

void RxStorage::clear() {
  statuses.clear();
  positions.clear();
  tables.clear();
  passed_over = 0;
}

// ---- waits ----

std::optional<StreamMotionError> StatusWait::silence() const {
  const ControlLoopSignal& signal = waiting.signal();
  if (signal.silences.load(std::memory_order_acquire) == silences_before) return std::nullopt;
  return silence_error(Duration(signal.silent_ns.load(std::memory_order_relaxed)));
}

StatusWaitEnd wait_for_ready_status(const StatusWait& wait, Duration d, const Waiter& waiter) {
  // A silence notice made between the count's reading and the listener's
  // registration woke nobody: it is looked for before each blocking step.
  waiter(wait_limit(d), [&](Duration slice) {
    return wait.silence().has_value() || wait.listener.wait(slice) || !wait.running.get();
  });
  // A notice, a silence notice and the thread's end are all for good, so they
  // tell afterwards how the wait ended; an ending thread also notifies, and
  // counts as ended.
  if (!wait.running.get()) return StatusWaitEnd::ThreadEnded;
  if (wait.silence()) return StatusWaitEnd::Silent;
  return wait.listener.is_notified() ? StatusWaitEnd::Notified : StatusWaitEnd::TimedOut;
}

// ---- the driver ----

StreamMotionDriver::~StreamMotionDriver() { disconnect(blocking_waiter); }

bool StreamMotionDriver::is_connected() const { return connection_ && connection_->thread.running().get(); }

std::expected<void, ConnectError> StreamMotionDriver::connect(std::optional<ThreadConfig> config,
                                                              const Waiter& waiter) {
  const std::string addr = remote_.text();
  log::info(kDriverTarget, "Attempting to connect StreamMotionDriver to {}", addr);
  if (is_connected()) return {};

  const std::uint16_t port = choose_local_port();
  auto socket = open_connected_udp(remote_, port);
  if (!socket) return std::unexpected(ConnectError(StreamMotionError::from_os(socket.error())));

  auto [tx, rx] = channel<ToThreadMessage>();
  auto received = std::make_shared<RxQueue>();
  auto loop = std::make_shared<ControlLoopSignal>();
  ThreadHandle handle = ThreadHandle::create();
  ErroredFlag errored;
  auto pending = spawn_worker(WorkerOptions{workers::kStmo, config, errored},
                              StreamRunner(handle.to_pass_in(), std::move(*socket), std::move(rx), received, loop,
                                           send_last_command_));
  if (!pending) return std::unexpected(ThreadSpawnFailed{pending.error()});
  auto started = start_thread(handle, *pending, waiter);
  if (!started) return std::unexpected(ConnectError(StreamMotionError::NotConnected{}));

  // A replaced record's thread has ended; dropping it reaps that thread.
  connection_ = StreamMotionConnection{std::move(handle), std::move(tx), std::move(received), errored,
                                       std::move(loop), false};
  // Limits belong to the controller behind this connection.
  limits_ = {};
  log::info(kDriverTarget, "StreamMotionDriver connected to {}", addr);
  return {};
}

void StreamMotionDriver::send_packet(ToThreadMessage message) {
  if (!connection_) return;  // a batch's handle is ended with "Not connected" as it goes
  if (auto r = connection_->messages.send(std::move(message)); !r) {
    log::error(kDriverTarget, "Error sending packet to thread: {}", r.error().debug_text());
  }
  (void)connection_->thread.wake();
}

void StreamMotionDriver::refresh() {
  if (!connection_) return;
  for (;;) {
    auto packet = connection_->received->try_recv();
    if (!packet) break;
    if (auto* s = std::get_if<RobotStatusPacket>(&*packet)) {
      storage_.statuses.push_back(*s);
    } else if (auto* c = std::get_if<CommandPositionResponsePacket>(&*packet)) {
      storage_.positions.push_back(*c);
    } else if (auto* t = std::get_if<ThresholdTableResponsePacket>(&*packet)) {
      storage_.tables.push_back(*t);
    }
  }
  storage_.prune();
}

std::expected<void, StreamMotionError> StreamMotionDriver::start(Duration timeout, double timeout_secs,
                                                                 const Waiter& waiter) {
  if (!connection_) return std::unexpected(StreamMotionError::NotConnected{});
  send_packet(message::Start{});
  RxQueue& received = *connection_->received;
  bool version = false;
  bool ended = false;
  // Packets that arrive meanwhile are not kept: the stream starts afresh.
  waiter(wait_limit(timeout), [&](Duration slice) {
    auto packet = received.recv_timeout(slice);
    if (packet) {
      version = std::holds_alternative<VersionReply>(*packet);
      return version;
    }
    ended = packet.error() == RecvError::Disconnected;
    return ended;
  });
  if (version) {
    connection_->started = true;
    log::info(kDriverTarget, "StreamMotionDriver started on {}", remote_.text());
    return {};
  }
  if (ended) return std::unexpected(StreamMotionError::NotConnected{});
  log::error(kDriverTarget, "STMO start timed out after {:.1f}s waiting for version response", timeout_secs);
  return std::unexpected(StreamMotionError::Timeout{});
}

void StreamMotionDriver::stop() {
  send_packet(message::Stop{});
  refresh();
}

void StreamMotionDriver::disconnect(const Waiter& waiter) {
  std::optional<StreamMotionConnection> taken = std::exchange(connection_, std::nullopt);
  if (taken) {
    const std::string addr = remote_.text();
    log::info(kDriverTarget, "StreamMotionDriver disconnecting from {}", addr);
    // No wake of its own: the join's wake makes the thread take it, and the
    // thread handles its messages before it honours the stop flag.
    (void)taken->messages.send(message::Stop{});
    join_thread(taken->thread, waiter);
    log::info(kDriverTarget, "StreamMotionDriver disconnected from {}", addr);
  }
  storage_.clear();
}

std::expected<void, StreamMotionError> StreamMotionDriver::check_started() const {
  if (!connection_) return std::unexpected(StreamMotionError::NotConnected{});
  if (!connection_->started) return std::unexpected(StreamMotionError::NotStarted{});
  return {};
}

std::expected<StmoHandle, StreamMotionError> StreamMotionDriver::command_motion(
    std::vector<MotionCommandPacket> motions) {
  if (auto r = check_started(); !r) return std::unexpected(r.error());
  StmoHandle handle = StmoHandle::create();
  if (motions.empty()) {
    handle.set();
    return handle;
  }
  std::reverse(motions.begin(), motions.end());
  send_packet(QueuedCommands{std::move(motions), handle.writer()});
  refresh();
  return handle;
}

std::expected<void, StreamMotionError> StreamMotionDriver::command_motion_single(
    const MotionCommandPacket& motion) {
  if (auto r = check_started(); !r) return r;
  send_packet(QueuedCommands{motion, std::nullopt});
  refresh();
  return {};
}

std::vector<RobotStatusPacket> StreamMotionDriver::pull_states() {
  refresh();
  std::vector<RobotStatusPacket> out(storage_.statuses.begin(), storage_.statuses.end());
  storage_.statuses.clear();
  storage_.passed_over = 0;
  return out;
}

std::vector<CommandPositionResponsePacket> StreamMotionDriver::pull_command_positions() {
  refresh();
  std::vector<CommandPositionResponsePacket> out(storage_.positions.begin(), storage_.positions.end());
  storage_.positions.clear();
  return out;
}

std::optional<CommandPositionResponsePacket> StreamMotionDriver::wait_for_command_position(Duration timeout,
                                                                                          const Waiter& waiter) {
  // The time is looked at before the buffer: no time, no packet.
  if (timeout <= Duration::zero()) return std::nullopt;
  std::optional<CommandPositionResponsePacket> found;
  waiter(wait_limit(timeout), [&](Duration slice) {
    refresh();
    if (!storage_.positions.empty()) {
      found = storage_.positions.front();
      storage_.positions.pop_front();
      return true;
    }
    std::this_thread::sleep_for(std::min(slice, kPositionPoll));
    return false;
  });
  return found;
}

std::expected<JointMovementLimits, StreamMotionError> StreamMotionDriver::fetch_movement_limits(
    unsigned extra_axis, const Waiter& waiter, Duration deadline) {
  if (!is_connected()) return std::unexpected(StreamMotionError::NotConnected{});
  if (!connection_->started) return std::unexpected(StreamMotionError::NotStarted{});
  if (extra_axis > kMaxExtraAxes) {
    return std::unexpected(StreamMotionError::JointDataSizeError{kMaxLimitJoints});
  }
  if (limits_[extra_axis]) return *limits_[extra_axis];

  const std::size_t axes = kMinLimitJoints + extra_axis;
  std::array<std::array<bool, kTableKinds>, kMaxLimitJoints> received{};
  std::array<std::optional<JointMovementLimit>, kMaxLimitJoints> joints;
  std::uint32_t vmax = 0;
  const auto complete = [&] {
    for (std::size_t a = 0; a < axes; ++a) {
      for (bool got : received[a]) {
        if (!got) return false;
      }
    }
    return true;
  };

  // The fetch is one blocking step through the waiter, each call of the step
  // doing what is due and then sleeping at most one slice, so that a Python
  // caller gets its turn (signal handlers, Ctrl-C) between two of them: a
  // sweep sends one request a call, 24 ms apart, for every table still
  // missing; between sweeps (at most every 48 ms) the buffer is looked at
  // every 25 ms.
  const std::size_t requests = axes * kTableKinds;
  std::size_t next_request = 0;
  bool sweeping = true;
  auto last_sweep = Clock::now();
  const bool done = waiter(deadline, [&](Duration slice) {
    if (!is_connected()) return true;  // told below
    if (sweeping) {
      while (next_request < requests && received[next_request / kTableKinds][next_request % kTableKinds]) {
        ++next_request;
      }
      if (next_request < requests) {
        send_packet(ThresholdTableRequest{static_cast<std::uint32_t>(next_request / kTableKinds + 1),
                                          static_cast<std::uint32_t>(next_request % kTableKinds)});
        ++next_request;
        std::this_thread::sleep_for(std::min(slice, kRequestGap));
        return false;
      }
      sweeping = false;
      last_sweep = Clock::now();
    }
    refresh();
    while (!storage_.tables.empty()) {
      const ThresholdTableResponsePacket t = storage_.tables.front();
      storage_.tables.pop_front();
      log::debug(kDriverTarget, "Received movement limit: axis {}, type {}, vmax {}", t.axis, t.kind, t.vmax);
      if (t.kind >= kTableKinds || t.axis == 0 || t.axis > axes || received[t.axis - 1][t.kind]) continue;
      if (vmax == 0) vmax = t.vmax;
      auto& joint = joints[t.axis - 1];
      if (!joint) joint.emplace();
      AxisMotionConstraint& c = constraint_of(*joint, t.kind);
      c.no_payload = t.no_payload;
      c.max_payload = t.max_payload;
      received[t.axis - 1][t.kind] = true;
    }
    if (complete()) return true;
    if (Clock::now() - last_sweep >= kSweepPeriod) {
      sweeping = true;
      next_request = 0;
      return false;
    }
    std::this_thread::sleep_for(std::min(slice, kFetchPoll));
    return false;
  });
  if (!done) {
    log::error(kDriverTarget, "STMO movement limits incomplete after {:.1f}s",
               std::chrono::duration<double>(deadline).count());
    return std::unexpected(StreamMotionError::Timeout{});
  }
  if (!is_connected()) return std::unexpected(StreamMotionError::NotConnected{});
  JointMovementLimits result;
  result.vmax = vmax;
  for (std::size_t a = 0; a < axes; ++a) result.joints[a] = joints[a];
  limits_[extra_axis] = result;
  return result;
}

// ---- control loop ----

std::expected<void, StreamMotionError> StreamMotionDriver::enter_control_loop() {
  if (!connection_) return std::unexpected(StreamMotionError::NotConnected{});
  connection_->loop->active.exchange(true);
  // The thread watches an entered loop's waits for the controller's silence;
  // woken, it begins at once even when no status comes to wake it.
  (void)connection_->thread.wake();
  return {};
}

void StreamMotionDriver::exit_control_loop() {
  if (connection_) connection_->loop->active.exchange(false);
}

std::expected<void, StreamMotionError> StreamMotionDriver::check_in_loop() const {
  if (!connection_) return std::unexpected(StreamMotionError::NotConnected{});
  if (!connection_->loop->active.load()) return std::unexpected(StreamMotionError::NotStarted{});
  return {};
}

std::expected<void, StreamMotionError> StreamMotionDriver::send_loop_command(const MotionCommandPacket& motion) {
  if (auto r = check_in_loop(); !r) return r;
  return command_motion_single(motion);
}

std::expected<StatusWait, StreamMotionError> StreamMotionDriver::listen_for_status() const {
  if (auto r = check_in_loop(); !r) return std::unexpected(r.error());
  const auto& loop = connection_->loop;
  // The count first: a notice the thread makes from here on ends this wait.
  const std::uint32_t silences = loop->silences.load(std::memory_order_acquire);
  return StatusWait{loop->event.listen(), connection_->thread.running(), LoopWaiting(loop), silences};
}

std::optional<RobotStatusPacket> StreamMotionDriver::take_newest_status() {
  refresh();
  // Only a status newer than the one the loop was last given.
  if (storage_.statuses.size() <= storage_.passed_over) return std::nullopt;
  RobotStatusPacket newest = storage_.statuses.back();
  storage_.statuses.pop_back();
  storage_.passed_over = storage_.statuses.size();
  return newest;
}

}  // namespace korvane::stmo
