// The RMI connection thread. See runner.hpp for what it promises the driver.
#include "rmi/runner.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "core/log.hpp"
#include "core/sliced_wait.hpp"
#include "rmi/framing.hpp"

namespace korvane::rmi {

namespace {

using Clock = std::chrono::steady_clock;
using ThreadError = GeneralThreadError<>;

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kEventsPerWait = 128;

// A line in the write queue.
struct PendingWrite {
  std::string line;
  RequestWriter writer;
  std::size_t written = 0;  // bytes already sent
  bool terminate = false;   // the runner ends once this line is written
};

enum class Flow : std::uint8_t { Continue, StopBatch };

RmiError send_failed(IoError e) { return RmiError::SendFailed{std::move(e)}; }

// What a reply line means for the request it is paired with.
rmi_handle::ResponseOrError classify(std::string_view line, std::string_view expected) {
  auto packet = ResponsePacket::deserialize(line);
  if (!packet) return RmiError::from_json_error(packet.error());
  const std::string_view name = packet->packet_name();
  if (name == "FRC_Terminate" || name == "FRC_SystemFault") {
    log::error(kHandleTarget, "RMI received system fault/terminate: {}", name);
    return RmiError(RmiError::SystemFault{});
  }
  if (const std::uint32_t id = packet->error_id(); id != 0) {
    RmiError error = RmiError::fanuc(id);
    log::error(kHandleTarget, "RMI response error for {}: {}", expected,
               error.get_if<RmiError::FanucError>()->error.text());
    return error;
  }
  if (name != expected) return rmi_handle::TypeMismatch{};
  return std::move(*packet);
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
    std::optional<Clock::time_point> stop_deadline;
    for (;;) {
      Duration timeout = writes_.empty() ? timings_.idle_wait : timings_.busy_wait;
      if (stop_deadline)
        timeout = std::clamp(std::chrono::duration_cast<Duration>(*stop_deadline - Clock::now()), Duration::zero(),
                             timeout);
      // An interrupted wait is resumed by the poller with the time left.
      auto events = io.poller.wait(timeout, kEventsPerWait);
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
        if (!stop_deadline) {
          stop_deadline = Clock::now() + timings_.stop_grace;
          drain();
          std::erase_if(writes_, [](const PendingWrite& w) { return !w.terminate && w.written == 0; });
          if (auto flow = write_path(); !flow) return std::unexpected(std::move(flow.error()));
          if (!handle_.running().get()) return {};
        }
        const bool terminate_queued =
            std::any_of(writes_.begin(), writes_.end(), [](const PendingWrite& w) { return w.terminate; });
        if (!terminate_queued || Clock::now() >= *stop_deadline) return {};
      }
    }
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
            lines_.feed(std::string_view(read_buf_.data(), static_cast<std::size_t>(n)),
                        [&](std::string_view line) { return handle_line(line); });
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

  // One complete line. Returns false to drop the other lines of this read.
  bool handle_line(std::string_view line) {
    if (auto bad = Utf8Error::check(line)) {
      // Only this line is lost; the lines around it are whole and still paired.
      log::warn(kDriverTarget, "Failed to read RMI response: {}", RmiError(RmiError::StringParse{*bad}).text());
      return true;
    }
    if (is_blank_line(line)) return true;
    log::debug(kDriverTarget, "RMI Runner received response:\n{}", line);
    if (in_flight_.empty()) {
      log::warn(kDriverTarget, "No response handle to match incoming response: {}", line);
      return false;
    }
    RequestWriter request = std::move(in_flight_.front());
    in_flight_.pop_front();
    request.store(classify(line, request.expected_name()));
    return true;
  }

  void drain() {
    if (!rx_) return;
    for (auto m = rx_->try_recv(); m; m = rx_->try_recv()) {
      const bool terminate = m->kind == RunnerMessage::Kind::Terminate;
      PendingWrite w{std::move(m->line), std::move(m->writer), 0, terminate};
      if (terminate && m->to_front) {
        // Ahead of every line not yet started, but never inside a line that
        // is partly on the wire: that one is finished first.
        const bool partial = !writes_.empty() && writes_.front().written > 0;
        writes_.insert(writes_.begin() + (partial ? 1 : 0), std::move(w));
      } else {
        writes_.push_back(std::move(w));
      }
    }
  }

  RmiResult<Flow> write_path() {
    if (!nodelay_) return Flow::Continue;
    while (!writes_.empty()) {
      PendingWrite& w = writes_.front();
      // The disconnect line passes the in-flight limit: a controller that
      // holds `buffer_cnt` requests must not keep the driver from leaving.
      if (!w.terminate && w.written == 0 && in_flight_.size() >= buffer_cnt_) break;
      const ssize_t n = ::send(stream_.get(), w.line.data() + w.written, w.line.size() - w.written, MSG_NOSIGNAL);
      if (n > 0) {
        w.written += static_cast<std::size_t>(n);
        if (w.written < w.line.size()) continue;
        const bool terminate = w.terminate;
        in_flight_.push_back(std::move(w.writer));
        writes_.pop_front();
        if (terminate) {
          handle_.running().set(false);
          log::info(kDriverTarget, "Disconnect sent, terminating runner");
          return Flow::StopBatch;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n == 0) {
        log::error(kDriverTarget, "RMI TCP stream write returned 0, peer closed connection");
        return Flow::StopBatch;
      }
      IoError e = IoError::from_errno(errno);
      log::error(kDriverTarget, "RMI TCP stream write error: {}", e.text());
      w.writer.store(RmiError(send_failed(std::move(e))));
      writes_.pop_front();
    }
    return Flow::Continue;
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
    // The flag and the queue first, so that a caller woken by a Disconnected
    // outcome below already finds the connection lost and its queue closed.
    handle_.running().set(false);
    rx_.reset();  // requests still queued are answered as they are released
    writes_.clear();
    in_flight_.clear();
    stream_ = OwnedFd();
  }

  ThreadHandle handle_;
  std::optional<Receiver<RunnerMessage>> rx_;
  std::size_t buffer_cnt_;
  OwnedFd stream_;
  ErroredFlag errored_;
  RunnerTimings timings_;
  std::deque<PendingWrite> writes_;
  std::deque<RequestWriter> in_flight_;
  LineAssembler lines_;
  std::vector<char> read_buf_;
  bool nodelay_ = false;
};

}  // namespace

RmiResult<ErroredFlag> start_runner(ThreadHandle& owner, const IpAddress& address, std::uint16_t port,
                                    Receiver<RunnerMessage> receiver, std::uint8_t buffer_cnt,
                                    std::optional<ThreadConfig> thread_config, const Waiter& waiter,
                                    RunnerTimings timings) {
  auto stream = start_tcp_connect(address, port);
  if (!stream) return std::unexpected(send_failed(IoError::from_errno(stream.error().code)));
  ErroredFlag errored(false);
  auto pending = spawn_worker(WorkerOptions{workers::kRmi, thread_config, errored},
                              RmiRunner(owner.to_pass_in(), std::move(receiver), buffer_cnt, std::move(*stream),
                                        errored, timings));
  if (!pending) return std::unexpected(send_failed(IoError::from_errno(pending.error().code)));
  auto started = start_thread(owner, *pending, waiter);
  if (!started)
    return std::unexpected(send_failed(IoError::custom(IoErrorKind::Other, "receiving on a closed channel")));
  return errored;
}

}  // namespace korvane::rmi
