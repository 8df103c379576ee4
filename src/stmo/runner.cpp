#include "stmo/runner.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <span>
#include <vector>

#include "core/log.hpp"
#include "core/overload.hpp"

namespace korvane::stmo {

namespace {

constexpr std::size_t kMaxEvents = 64;

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

}  // namespace

// ---- RxQueue ----

bool RxQueue::push(const RxPackets& packet) {
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    if (ring_.size() == kCapacity) {
      ring_.pop();
      dropped = true;
    }
    ring_.push(packet);
  }
  ready_.notify_one();
  return dropped;
}

void RxQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::expected<RxPackets, RecvError> RxQueue::take_locked(RecvError when_empty) {
  if (ring_.empty()) return std::unexpected(closed_ ? RecvError::Disconnected : when_empty);
  RxPackets out = std::move(ring_.front());
  ring_.pop();
  return out;
}

std::expected<RxPackets, RecvError> RxQueue::try_recv() {
  std::lock_guard lock(mutex_);
  return take_locked(RecvError::Empty);
}

std::expected<RxPackets, RecvError> RxQueue::recv_timeout(Duration d) {
  std::unique_lock lock(mutex_);
  if (d > Duration::zero()) ready_.wait_for(lock, d, [&] { return !ring_.empty() || closed_; });
  return take_locked(RecvError::Timeout);
}

// ---- StreamRunner ----

StreamRunner::StreamRunner(ThreadHandle thread, OwnedFd socket, Receiver<ToThreadMessage> messages,
                           std::shared_ptr<RxQueue> received, std::shared_ptr<ControlLoopSignal> signal,
                           bool send_last_command)
    : thread_(std::move(thread)),
      socket_(std::move(socket)),
      messages_(std::move(messages)),
      received_(std::move(received)),
      signal_(std::move(signal)),
      send_last_command_(send_last_command),
      rx_(std::make_unique<std::array<std::uint8_t, kRxBufferSize>>()),
      tx_(std::make_unique<std::array<std::uint8_t, kTxBufferSize>>()) {}

StreamRunner::~StreamRunner() {
  // A thread that failed its set-up never ran its loop: end what it holds all
  // the same (a moved-from runner holds nothing).
  if (received_ && !finished_) finish();
}

std::expected<void, StmoThreadError> StreamRunner::run(WorkerIo& io) {
  thread_.set_poll_waker(io.waker);
  log::debug(kDriverTarget, "Stream motion thread started, entering context loop");
  last_position_request_ = Clock::now() - timing::kPositionPeriod;
  rx_->fill(0);
  tx_->fill(0);
  // A datagram longer than the buffer is cut to it.
  const auto receive = [fd = socket_.get()](std::span<std::uint8_t> into) -> std::expected<std::size_t, int> {
    const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  };

  for (;;) {
    if (thread_.stop().get()) {
      // Whatever was queued before the stop flag (the stop datagram of a
      // disconnect) is still handled.
      message_pass();
      log::info(kDriverTarget, "StreamMotionContext exited");
      finish();
      return {};
    }
    auto events = io.poller.wait_once(silence_wait(), kMaxEvents);
    if (!events) {
      if (events.error().code == EINTR) continue;  // the loop's head looks at the stop flag
      const OsError error = events.error();
      log::error(kDriverTarget, "STMO poll error, breaking event loop: {}", error.text());
      if (protocol_version_ == 0) {
        log::info(kDriverTarget, "StreamMotionContext exiting (never started)");
      } else {
        if (auto r = retry_sending(TxPackets{TxPackets::Stop{}}, protocol_version_, timing::kControlSend); !r) {
          log::error(kDriverTarget, "Error sending stop packet during shutdown: {}", r.error().debug());
        }
        log::info(kDriverTarget, "StreamMotionContext exited");
      }
      finish();
      return std::unexpected(StmoThreadError(IoError::os(error)));
    }
    // Messages first: a command queued before a status was noticed answers it.
    bool woken = false;
    bool readable = false;
    for (const PollEvent& ev : *events) {
      woken = woken || ev.token == kWakerToken;
      readable = readable || ev.token == kSocketToken;
    }
    if (woken) message_pass();
    if (readable) {
      receive_pass(receive);
      command_position_check();
    }
    silence_check();
  }
}

std::optional<Duration> StreamRunner::silence_wait() const {
  if (!stream_started_) return std::nullopt;
  if (waited_on_since_) {
    const auto due = std::max(last_heard_, *waited_on_since_) + timing::kSilence;
    return std::max<Duration>(due - Clock::now(), Duration::zero());
  }
  // A control loop that begins to wait does not wake the thread: while one is
  // entered, the thread looks now and then.
  if (signal_->active.load(std::memory_order_acquire)) return timing::kLoopLook;
  return std::nullopt;
}

void StreamRunner::silence_check() {
  if (!stream_started_) return;
  const std::uint32_t loops = signal_->waiting.load(std::memory_order_acquire);
  if (commands_.empty() && loops == 0) {
    waited_on_since_.reset();
    return;
  }
  const auto now = Clock::now();
  if (!waited_on_since_) waited_on_since_ = now;
  if (now - std::max(last_heard_, *waited_on_since_) < timing::kSilence) return;

  const Duration silent = now - last_heard_;
  const StreamMotionError error = silence_error(silent);
  std::size_t dropped = 0;
  std::vector<QueuedCommands> ended;
  while (!commands_.empty()) {
    QueuedCommands& entry = commands_.front();
    const auto* batch = std::get_if<std::vector<MotionCommandPacket>>(&entry.commands);
    dropped += batch != nullptr ? batch->size() : 1;
    ended.push_back(std::move(entry));
    commands_.pop();
  }
  loop_status_.reset();
  // The record comes first: a caller woken by the error finds it written.
  log::warn(kDriverTarget,
            "No status from the controller for {:.1f} s: dropped {} queued commands, woke {} waiting control loops",
            std::chrono::duration<double>(silent).count(), dropped, loops);
  for (QueuedCommands& entry : ended)
    if (entry.handle) entry.handle->store(std::unexpected(error));
  if (loops > 0) {
    signal_->silent_ns.store(silent.count(), std::memory_order_relaxed);
    signal_->silences.fetch_add(1, std::memory_order_release);
    signal_->event.notify_all();
  }
  // Whatever waits from now on gets its own full time.
  waited_on_since_ = now;
}

void StreamRunner::finish() {
  finished_ = true;
  thread_.running().set(false);
  received_->close();
  // Dropping the queued batches ends their handles with "Not connected".
  commands_.clear();
  // Messages still queued (a batch among them) are released when the
  // receiver goes with this runner; wake every control-loop waiter now, after
  // the running flag is down, so that it sees the connection gone.
  signal_->event.notify_all();
}

void StreamRunner::message_pass() {
  for (;;) {
    auto message = messages_.try_recv();
    if (!message) return;
    std::visit(Overload{
                   [&](QueuedCommands& c) {
                     commands_.push(std::move(c));
                     // The control loop's answer to the status it was told of.
                     if (loop_status_ && send_front(*loop_status_)) loop_status_.reset();
                   },
                   [&](message::Start) {
                     // Errors are logged by the sending steps; the version
                     // request goes out whatever became of the start.
                     (void)send(TxPackets{TxPackets::Start{}}, kStartVersion, timing::kControlSend);
                     (void)send(TxPackets{TxPackets::VersionRequest{}}, kStartVersion, timing::kControlSend);
                     // Statuses are due from now on.
                     stream_started_ = true;
                     last_heard_ = Clock::now();
                   },
                   [&](message::Stop) {
                     (void)send(TxPackets{TxPackets::Stop{}}, protocol_version_, timing::kControlSend);
                   },
                   [&](const ThresholdTableRequest& t) {
                     (void)send(TxPackets{t}, protocol_version_, std::nullopt);
                     log::info(kDriverTarget, "Sent ThresholdTableRequest");
                   },
               },
               *message);
  }
}

void StreamRunner::take_datagram(std::span<const std::uint8_t> datagram) {
  auto packet = decode_datagram(datagram);
  if (!packet) return;
  if (received_->push(*packet)) {
    log::debug(kDriverTarget, "Received-packet queue full: dropped the oldest packet");
  }
  if (const auto* v = std::get_if<VersionReply>(&*packet)) {
    protocol_version_ = v->version;
    log::info(kDriverTarget, "Detected Stream Motion protocol version {}", v->version);
  } else if (const auto* s = std::get_if<RobotStatusPacket>(&*packet)) {
    last_heard_ = Clock::now();
    loop_status_.reset();  // a newer status: the loop answers that one or none
    if (s->status_bits().ready_for_commands) answer(*s);
  }
}

void StreamRunner::answer(const RobotStatusPacket& status) {
  if (const auto rate = status.status_bits().packet_rate; rate != 0) {
    log::debug(kDriverTarget, "Robot status packet rate: {}", rate);
  }
  // Commands queued before this status was read answer it, even when their
  // wake-up has not been seen yet.
  message_pass();
  // The thread is leaving (a disconnect): its stop datagram, maybe just sent
  // by that pass, must be the last thing the controller gets.
  if (thread_.stop().get()) return;
  if (!send_front(status.seq) && commands_.empty()) nothing_queued(status);
}

bool StreamRunner::send_front(std::uint32_t seq) {
  while (!commands_.empty()) {
    QueuedCommands& entry = commands_.front();
    auto* batch = std::get_if<std::vector<MotionCommandPacket>>(&entry.commands);
    if (batch != nullptr && batch->empty()) {
      if (entry.handle) entry.handle->store(BatchOutcome{});
      commands_.pop();
      continue;
    }
    MotionCommandPacket packet = batch != nullptr ? batch->back() : std::get<MotionCommandPacket>(entry.commands);
    packet.seq = seq;
    // A command that did not go out stays at the front for the next ready
    // status: its batch is complete only once it was sent.
    if (!send_motion(packet)) return false;
    last_sent_ = packet;
    if (batch != nullptr) batch->pop_back();
    if (batch == nullptr || batch->empty()) {
      if (entry.handle) entry.handle->store(BatchOutcome{});
      commands_.pop();
    }
    return true;
  }
  return false;
}

void StreamRunner::nothing_queued(const RobotStatusPacket& status) {
  const bool loop_active = signal_->active.load(std::memory_order_acquire);
  if (status.status_bits().command_received && !loop_active) {
    if (!last_sent_) return;
    // The repeat keeps the last command's own format: a pose repeated as
    // joint values would be a different, dangerous target.
    MotionCommandPacket repeat;
    repeat.seq = status.seq;
    repeat.last_command = send_last_command_;
    repeat.joint_format = last_sent_->joint_format;
    repeat.joints = last_sent_->joints;
    (void)send_motion(repeat);
    return;
  }
  if (loop_active) {
    loop_status_ = status.seq;
    signal_->event.notify_one();
  }
}

void StreamRunner::command_position_check() {
  if (protocol_version_ == 0) return;
  const auto now = Clock::now();
  if (now < last_position_request_ + timing::kPositionPeriod) return;
  (void)send(TxPackets{TxPackets::CommandPositionRequest{}}, protocol_version_, timing::kPositionSend);
  last_position_request_ = now;
}

std::expected<void, StreamMotionError> StreamRunner::send_motion(const MotionCommandPacket& packet) {
  return send(TxPackets{packet}, protocol_version_, timing::kMotionSend);
}

std::expected<void, StreamMotionError> StreamRunner::send(const TxPackets& packet, std::uint32_t header_version,
                                                          std::optional<Duration> timeout) {
  auto n = packet.encode_into(header_version, *tx_);
  if (!n) return std::unexpected(n.error());
  if (::send(socket_.get(), tx_->data(), *n, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return {};
  const int code = errno;
  if (would_block(code)) {
    if (!timeout) {
      log::warn(kDriverTarget, "STMO send would block and no timeout configured");
      return std::unexpected(StreamMotionError::Timeout{});
    }
    return retry_sending(packet, header_version, *timeout);
  }
  log::error(kDriverTarget, "STMO UDP send error: {}", OsError{code}.text());
  return std::unexpected(StreamMotionError::from_os(OsError{code}));
}

std::expected<void, StreamMotionError> StreamRunner::retry_sending(const TxPackets& packet,
                                                                   std::uint32_t header_version,
                                                                   Duration timeout) {
  const auto start = Clock::now();
  auto n = packet.encode_into(header_version, *tx_);
  if (!n) return std::unexpected(n.error());
  for (;;) {
    if (Clock::now() - start >= timeout) return std::unexpected(StreamMotionError::Timeout{});
    if (::send(socket_.get(), tx_->data(), *n, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return {};
    const int code = errno;
    if (!would_block(code)) {
      log::error(kDriverTarget, "Error sending packet: {}", os_error_debug(OsError{code}));
      return std::unexpected(StreamMotionError::from_os(OsError{code}));
    }
    // A short wait by the clock, never a sleep: the thread must be back for
    // the next status within the cycle.
    const auto until = Clock::now() + timing::kRetryStep;
    while (Clock::now() < until) sched_yield();
  }
}

}  // namespace korvane::stmo
