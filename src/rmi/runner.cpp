// The RMI connection thread. See runner.hpp for what it promises the driver.
#include "rmi/runner.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "core/log.hpp"
#include "core/spin.hpp"
#include "core/sliced_wait.hpp"
#include "rmi/framing.hpp"
#include "rmi/in_flight.hpp"

namespace korvane::rmi {

namespace {

using Clock = std::chrono::steady_clock;
using ThreadError = GeneralThreadError<>;

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kEventsPerWait = 128;

// A line waiting to be written, or being written.
struct PendingWrite {
  std::string line;
  RequestWriter writer;
  bool instruction = false;
  std::uint32_t sequence_id = 0;
  bool terminate = false;   // the runner ends once this line is written
  std::uint64_t order = 0;  // arrival, for lines that may go out alike
  std::size_t written = 0;  // bytes already sent
  bool answered = false;    // its outcome came before its last byte went out
};

enum class Flow : std::uint8_t { Continue, StopBatch };
using Tag = ReplyRoute::Tag;

RmiError send_failed(IoError e) { return RmiError::SendFailed{std::move(e)}; }

// What a reply means for the request it was routed to. An error id counts
// even when the reply lacks the fields of a successful one.
rmi_handle::ResponseOrError outcome_of(RoutedReply reply, std::string_view expected) {
  const std::uint32_t id = reply.packet ? reply.packet->error_id() : reply.route.error_id.value_or(0);
  if (id != 0) {
    RmiError error = RmiError::fanuc(id);
    log::error(kHandleTarget, "RMI response error for {}: {}", expected,
               error.get_if<RmiError::FanucError>()->error.text());
    return error;
  }
  if (!reply.packet) return RmiError::from_json_error(reply.packet.error());
  if (reply.packet->packet_name() != expected) return rmi_handle::TypeMismatch{};
  return std::move(*reply.packet);
}

class RmiRunner {
 public:
  RmiRunner(ThreadHandle handle, Receiver<RunnerMessage> rx, std::uint8_t buffer_cnt, OwnedFd stream, ErroredFlag errored,
            RunnerTimings timings)
      : handle_(std::move(handle)),
        rx_(std::move(rx)),
        buffer_cnt_(std::max<std::size_t>(buffer_cnt, 1)),
        stream_(std::move(stream)),
        errored_(std::move(errored)),
        timings_(timings) {}
  RmiRunner(RmiRunner&&) = default;

  std::expected<SocketRegistration, ThreadError> socket() {
    return SocketRegistration{stream_.get(), interest::kTcpSocket};
  }

  std::expected<void, ThreadError> run(WorkerIo& io) {
    read_buf_.assign(kReadChunk, 0);
    RmiResult<void> result = loop(io);
    finish(std::move(result));
    return {};
  }

 private:
  RmiResult<void> loop(WorkerIo& io) {
    for (;;) {
      Duration timeout = has_lines() ? timings_.busy_wait : timings_.idle_wait;
      if (stop_deadline_)
        timeout = std::clamp(std::chrono::duration_cast<Duration>(*stop_deadline_ - Clock::now()), Duration::zero(),
                             timeout);
      // An interrupted wait is resumed by the poller with the time left.
      auto events = io.poller.wait_spinning(timeout, kReplySpin, kEventsPerWait);
      if (!events) return std::unexpected(send_failed(IoError::from_errno(events.error().code)));
      if (events->empty()) {
        // A wake that failed still reaches the runner here, one time-out late.
        drain();
        if (auto flow = write_path(); !flow) return std::unexpected(std::move(flow.error()));
      }

      for (const PollEvent& ev : *events) {
        RmiResult<Flow> flow = Flow::Continue;
        if (ev.token == kSocketToken) {
          flow = on_stream_event(ev);
        } else {
          if (ev.token == kWakerToken) drain();
          flow = write_path();
        }
        if (!flow) return std::unexpected(std::move(flow.error()));
        if (*flow == Flow::StopBatch) break;
      }
      if (!handle_.running().get()) return {};  // the disconnect line is out

      if (handle_.stop().get()) {
        // The owner is leaving. Requests not yet started are never written;
        // a queued disconnect line still goes out if the connection takes it
        // within the grace time; then the runner ends.
        if (!stop_deadline_) {
          stop_deadline_ = Clock::now() + timings_.stop_grace;
          drain();
          instructions_.clear();
          initializes_.clear();
          std::erase_if(commands_, [](const PendingWrite& w) { return !w.terminate; });
          if (auto flow = write_path(); !flow) return std::unexpected(std::move(flow.error()));
          if (!handle_.running().get()) return {};
        }
        const bool terminate_queued = terminate_ || std::any_of(commands_.begin(), commands_.end(),
                                                                [](const PendingWrite& w) { return w.terminate; });
        if (!terminate_queued || Clock::now() >= *stop_deadline_) return {};
      }
    }
  }

  bool has_lines() const {
    return current_ || terminate_ || !commands_.empty() || !initializes_.empty() || !instructions_.empty();
  }

  RmiResult<Flow> on_stream_event(const PollEvent& ev) {
    if (ev.writable() && !nodelay_) {
      // The first writable event means the connection is up; nothing is
      // written before it.
      const int one = 1;
      if (::setsockopt(stream_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return std::unexpected(send_failed(IoError::custom(IoErrorKind::Other, "Failed to set TCP_NODELAY")));
      nodelay_ = true;
    }
    if (auto r = read_path(); !r) return std::unexpected(std::move(r.error()));
    drain();
    return write_path();
  }

  RmiResult<void> read_path() {
    for (;;) {
      const ssize_t n = ::recv(stream_.get(), read_buf_.data(), read_buf_.size(), 0);
      if (n > 0) {
        const std::size_t dropped =
            lines_.feed(std::string_view(read_buf_.data(), static_cast<std::size_t>(n)), [&](std::string_view line) {
              handle_line(line);
              return true;
            });
        if (dropped != 0) log::warn(kDriverTarget, "Dropped {} bytes of an RMI line without end", dropped);
        continue;
      }
      if (n == 0) {
        log::error(kDriverTarget, "RMI TCP stream read returned 0 bytes, connection lost");
        return std::unexpected(RmiError(RmiError::Disconnected{}));
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      IoError e = IoError::from_errno(errno);
      log::error(kDriverTarget, "RMI TCP stream read error: {}", e.text());
      return std::unexpected(send_failed(std::move(e)));
    }
  }

  // One complete line: routed to the request it names, whatever the order.
  void handle_line(std::string_view line) {
    if (auto bad = Utf8Error::check(line)) {
      // Only this line is lost; the lines around it are whole and still paired.
      log::warn(kDriverTarget, "Failed to read RMI response: {}", RmiError(RmiError::StringParse{*bad}).text());
      return;
    }
    if (is_blank_line(line)) return;
    log::debug(kDriverTarget, "RMI Runner received response:\n{}", line);

    RoutedReply reply = ResponsePacket::read_routed(line);
    const ReplyRoute& route = reply.route;
    const bool notice = route.tag == Tag::Communication;
    if (notice && route.name == FrcTerminateResponse::kWireName) return on_terminate();
    const bool fault = notice && route.name == FrcSystemFaultResponse::kWireName;
    if (fault) log::error(kHandleTarget, "RMI received system fault/terminate: {}", route.name);

    const auto found = fault ? in_flight_.faulted_by(route.sequence_id) : in_flight_.answered_by(route);
    if (!found) {
      // A late reply to an aborted instruction, say: it must not take
      // another request's place.
      log::warn(kDriverTarget, "No response handle to match incoming response: {}", line);
      return;
    }
    InFlight request = in_flight_.take(*found);
    if (fault) return request.writer.store(RmiError(RmiError::SystemFault{}));
    rmi_handle::ResponseOrError outcome = outcome_of(std::move(reply), request.writer.expected_name());
    const bool aborted = InFlightRequests::is_abort(request) && std::holds_alternative<ResponsePacket>(outcome);
    request.writer.store(std::move(outcome));
    if (aborted) abort_requests_before(request.order);
  }

  static bool is_initialize(const PendingWrite& w) {
    return !w.instruction && !w.terminate && w.writer.expected_name() == FrcInitialize::kWireName;
  }

  // Instructions started and not yet answered: those in flight and the one
  // on the wire. At most buffer_cnt, the controller's motion buffer.
  std::size_t window() const {
    return in_flight_.instructions() + (current_ && current_->instruction && !current_->answered ? 1 : 0);
  }

  // An answered FRC_Abort: the controller has dropped its buffer, so the
  // instructions in flight that came before the abort are never answered,
  // and those it held back must never run; nor must an FRC_Initialize that
  // came before the abort and still waits, or RMI would run again after the
  // program's last word stopped it. What came after the abort is the
  // program's next steps and goes on. Both queues are in arrival order, so
  // what the abort ends is a prefix of each: taking it from the front costs
  // what it ends, however many requests wait after the abort.
  void abort_requests_before(std::uint64_t abort_order) {
    std::vector<RequestWriter> ended = in_flight_.take_instructions_before(abort_order);
    for (auto* queue : {&instructions_, &initializes_}) {
      while (!queue->empty() && queue->front().order < abort_order) {
        ended.push_back(std::move(queue->front().writer));
        queue->pop_front();
      }
    }
    for (RequestWriter& w : ended) w.store(RmiError(RmiError::Aborted{}));
  }

  // An instruction or FRC_Initialize that came before an abort still
  // unanswered waits for the abort's outcome: written now it would follow
  // the abort on the wire, and an abort that succeeds cancels it.
  bool held_by_abort(const PendingWrite& w) const {
    const auto abort = in_flight_.newest_abort_order();
    return abort && w.order < *abort;
  }

  // FRC_Terminate: the controller ends the session; every request in flight
  // or waiting ends with it. The disconnect line may still go out.
  void on_terminate() {
    log::error(kHandleTarget, "RMI received system fault/terminate: {}", FrcTerminateResponse::kWireName);
    drain();
    const auto end = [](RequestWriter& w) { w.store(RmiError(RmiError::SystemFault{})); };
    for (RequestWriter& w : in_flight_.take_all()) end(w);
    for (auto* queue : {&instructions_, &initializes_}) {
      for (PendingWrite& w : *queue) end(w.writer);
      queue->clear();
    }
    std::erase_if(commands_, [&](PendingWrite& w) {
      if (!w.terminate) end(w.writer);
      return !w.terminate;
    });
    if (current_ && !current_->answered) {
      // Its bytes are partly on the wire: they are finished, unanswered.
      end(current_->writer);
      current_->answered = true;
    }
  }

  void drain() {
    if (!rx_) return;
    for (auto m = rx_->try_recv(); m; m = rx_->try_recv()) {
      const bool terminate = m->kind == RunnerMessage::Kind::Terminate;
      PendingWrite w{std::move(m->line), std::move(m->writer), m->instruction, m->sequence_id, terminate,
                     arrivals_++};
      // The disconnect line goes ahead of every line not yet started; a line
      // partly on the wire is finished first.
      if (terminate && m->to_front && !terminate_) terminate_.emplace(std::move(w));
      else if (w.instruction) instructions_.push_back(std::move(w));
      else if (is_initialize(w)) initializes_.push_back(std::move(w));
      else commands_.push_back(std::move(w));
    }
  }

  // An FRC_Initialize restarts the controller's numbering, so it goes out
  // only once every instruction submitted before it has been answered (or
  // ended by an answered abort). Written earlier, it would let one
  // SequenceID be in flight twice, from the old count and the new, and a
  // controller that refuses the initialisation and numbers on would answer
  // the new instructions with replies meant for the old ones. Only the
  // oldest waiting FRC_Initialize is asked: a later one waits behind it.
  bool initialize_waits(const PendingWrite& init) const {
    const auto before = [&](std::uint64_t order) { return order < init.order; };
    const auto oldest_in_flight = in_flight_.oldest_instruction_order();
    return (!instructions_.empty() && before(instructions_.front().order)) ||
           (oldest_in_flight && before(*oldest_in_flight)) || held_by_abort(init);
  }

  // Instructions submitted after an FRC_Initialize are numbered from its
  // restart: none overtakes it while it waits.
  bool behind_initialize(const PendingWrite& w) const {
    return !initializes_.empty() && initializes_.front().order < w.order;
  }

  bool instruction_ready() const {
    return !instructions_.empty() && window() < buffer_cnt_ && !held_by_abort(instructions_.front()) &&
           !behind_initialize(instructions_.front());
  }

  // The next line to start: the disconnect line first, then commands and
  // instructions in arrival order, an instruction only while the window has
  // room and no FRC_Initialize before it waits. Commands pass instructions
  // that the window holds back, and a waiting FRC_Initialize. Each queue is
  // in arrival order and only its front can be next, so the choice looks at
  // three lines and at the ordered sets of what is in flight, however many
  // requests wait.
  std::optional<PendingWrite> next_line() {
    std::optional<PendingWrite> next;
    if (terminate_) {
      next.swap(terminate_);
      return next;
    }
    std::deque<PendingWrite>* from = nullptr;
    const auto consider = [&](std::deque<PendingWrite>& queue, bool ready) {
      if (ready && (from == nullptr || queue.front().order < from->front().order)) from = &queue;
    };
    consider(commands_, !commands_.empty());
    consider(initializes_, !initializes_.empty() && !initialize_waits(initializes_.front()));
    consider(instructions_, instruction_ready());
    if (from == nullptr) return next;
    next.emplace(std::move(from->front()));
    from->pop_front();
    return next;
  }

  RmiResult<Flow> write_path() {
    if (!nodelay_) return Flow::Continue;
    for (;;) {
      if (!current_) {
        // The owner is leaving: its stop path drops what is not yet started,
        // so a long queue does not keep the disconnect past its grace.
        if (!stop_deadline_ && handle_.stop().get()) return Flow::StopBatch;
        if (!(current_ = next_line())) return Flow::Continue;
      }
      PendingWrite& w = *current_;
      const ssize_t n = ::send(stream_.get(), w.line.data() + w.written, w.line.size() - w.written, MSG_NOSIGNAL);
      if (n > 0) {
        w.written += static_cast<std::size_t>(n);
        if (w.written < w.line.size()) continue;
        PendingWrite done = std::move(w);
        current_.reset();
        if (done.terminate) {
          handle_.running().set(false);
          log::info(kDriverTarget, "Disconnect sent, terminating runner");
          return Flow::StopBatch;
        }
        // A line completely written awaits its reply from now on.
        if (!done.answered)
          in_flight_.add(InFlight{std::move(done.writer), done.instruction, done.sequence_id, done.order});
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Flow::Continue;
      if (n == 0) {
        log::error(kDriverTarget, "RMI TCP stream write returned 0, peer closed connection");
        return Flow::StopBatch;
      }
      IoError e = IoError::from_errno(errno);
      log::error(kDriverTarget, "RMI TCP stream write error: {}", e.text());
      // The connection refused the line, which may stand half written on the
      // stream: nothing after it can go out, so the connection ends here.
      // The line ends with what its write met, but only in `finish`, once
      // the connection is marked lost. Replies the connection delivered
      // before it broke still reach their requests.
      refused_.swap(current_);
      (void)read_path();
      return std::unexpected(send_failed(std::move(e)));
    }
  }

  void finish(RmiResult<void> result) {
    if (result && ::shutdown(stream_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN)
      result = std::unexpected(send_failed(IoError::from_errno(errno)));
    if (!result) {
      log::error(kDriverTarget, "RMI runner terminated with error: {}", result.error().text());
      errored_.raise();
    } else {
      log::info(kDriverTarget, "RMI Runner thread terminating");
    }
    // The flag and the queue first, so that a caller woken by an outcome
    // below already finds the connection lost and its queue closed.
    handle_.running().set(false);
    rx_.reset();  // requests still queued are answered as they are released
    if (refused_ && !result) refused_->writer.store(std::move(result.error()));
    refused_.reset();
    current_.reset();
    terminate_.reset();
    commands_.clear();
    initializes_.clear();
    instructions_.clear();
    (void)in_flight_.take_all();
    stream_ = OwnedFd();
  }

  ThreadHandle handle_;
  std::optional<Receiver<RunnerMessage>> rx_;
  std::size_t buffer_cnt_;
  OwnedFd stream_;
  ErroredFlag errored_;
  RunnerTimings timings_;
  std::optional<PendingWrite> current_;    // partly on the wire: finished before any other
  std::optional<PendingWrite> terminate_;  // the disconnect line
  std::optional<PendingWrite> refused_;    // the line whose write ended the connection
  // Waiting lines, each queue in arrival order: commands and connection
  // packets, FRC_Initialize (each waits for the instructions before it), and
  // instructions (held while the window is full).
  std::deque<PendingWrite> commands_;
  std::deque<PendingWrite> initializes_;
  std::deque<PendingWrite> instructions_;
  std::uint64_t arrivals_ = 0;
  // Written and unanswered. Pairing a reply and choosing the next line read
  // its indexes, never a walk through every request in flight: polls nobody
  // answers can pile up there.
  InFlightRequests in_flight_;
  std::optional<Clock::time_point> stop_deadline_;  // set once the owner is leaving
  LineAssembler lines_;
  std::vector<char> read_buf_;
  bool nodelay_ = false;
};

}  // namespace

RmiResult<ErroredFlag> start_runner(ThreadHandle& owner, const IpAddress& address, std::uint16_t port,
                                    Receiver<RunnerMessage> receiver, std::uint8_t buffer_cnt,
                                    std::optional<ThreadConfig> thread_config, const Waiter& waiter,
                                    Duration connect_timeout, RunnerTimings timings) {
  // The session is confirmed before connect returns: a port where nothing
  // listens fails the connect instead of a later send.
  HandshakeSocket session(waiter, std::chrono::steady_clock::now() +
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(connect_timeout));
  if (auto r = session.connect(address, port); !r) return std::unexpected(send_failed(std::move(r.error())));
  ErroredFlag errored(false);
  auto pending = spawn_worker(WorkerOptions{workers::kRmi, thread_config, errored},
                              RmiRunner(owner.to_pass_in(), std::move(receiver), buffer_cnt,
                                        std::move(session).release(), errored, timings));
  if (!pending) return std::unexpected(send_failed(IoError::from_errno(pending.error().code)));
  auto started = start_thread(owner, *pending, waiter);
  if (!started)
    return std::unexpected(send_failed(IoError::custom(IoErrorKind::Other, "receiving on a closed channel")));
  return errored;
}

}  // namespace korvane::rmi
