#include "hmi/runner.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/spin.hpp"

namespace korvane::hmi {

namespace {

constexpr std::size_t kReadChunk = 2048;
constexpr std::size_t kMaxEvents = 64;
constexpr std::size_t kMaxGather = 64;

}  // namespace

RequestCell request_cell(HmiCellRef cell) {
  return RequestCell(std::move(cell), [] { return ResponseOrError(HmiError::NotConnected{}); });
}

// ---- the thread ----

HmiRunner::HmiRunner(ThreadHandle handle, OwnedFd socket, Receiver<RunnerMessage> rx, ErroredFlag errored,
                     std::shared_ptr<ExitRecord> exit_record, WakePending wake_pending, Duration stop_grace)
    : handle_(std::move(handle)),
      socket_(std::move(socket)),
      rx_(std::move(rx)),
      errored_(std::move(errored)),
      exit_record_(std::move(exit_record)),
      wake_pending_(std::move(wake_pending)),
      stop_grace_(stop_grace) {
  rx_buf_.reserve(kReadChunk);
  reply_bound_.fill(kInlineData);
}

std::expected<SocketRegistration, GeneralThreadError<>> HmiRunner::socket() {
  return SocketRegistration{socket_.get(), interest::kTcpSocket};
}

std::expected<void, GeneralThreadError<>> HmiRunner::run(WorkerIo& io) {
  auto r = loop(io);
  if (r) {
    finish(HmiError::NotConnected{}, false);
  } else {
    log::error(kRunnerTarget, "HMI runner terminated with error: {}", r.error().text());
    finish(r.error(), true);
  }
  return {};
}

void HmiRunner::finish(const HmiError& error, bool by_loop_error) {
  // The flags go first: a caller woken by the failures below already sees
  // the connection gone (and why), and a new request is refused instead of
  // queued. `errored` before `running`, so whoever sees the connection gone
  // also sees whether it failed.
  if (by_loop_error) {
    exit_record_->set(error);
    errored_.raise();
  }
  handle_.running().set(false);
  // Whatever was queued behind a Stop, or meanwhile, ends here too.
  while (auto m = rx_.try_recv()) take(*m);
  const std::size_t n = pending_count_ + write_queue_.size();
  if (n > 0) log::warn(kRunnerTarget, "HMI runner failing {} pending requests: {}", n, error.text());
  for (auto& p : pending_) {
    if (p) p->store(error.copy());
    p.reset();
  }
  pending_count_ = 0;
  for (auto& w : write_queue_) w.cell.store(error.copy());
  write_queue_.clear();
}

std::expected<void, HmiError> HmiRunner::loop(WorkerIo& io) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> stop_deadline;
  for (;;) {
    drain_channel();
    if (stop_) return {};
    if (writable_ && !write_queue_.empty()) {
      if (auto r = write_from_queue(); !r) return r;
    }
    auto events = io.poller.wait_spinning(kRunnerPoll, kReplySpin, kMaxEvents);
    if (!events) return std::unexpected(HmiError::from_os(events.error()));
    for (const PollEvent& ev : *events) {
      if (ev.token == kSocketToken && ev.writable() && !writable_) {
        const int one = 1;
        if (setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
          return std::unexpected(HmiError::Io{IoError::other("Failed to set TCP_NODELAY")});
        }
        writable_ = true;
      }
      if (ev.token == kWakerToken) {
        drain_channel();
      } else if (ev.token == kSocketToken) {
        // A hang-up or a socket error is read too: the read reports it.
        if (ev.readable() || ev.read_closed() || ev.error()) {
          if (auto r = read_pass(); !r) return r;
        }
        drain_channel();
      }
    }
    if (writable_ && !write_queue_.empty()) {
      if (auto r = write_from_queue(); !r) return r;
    }
    if (stop_) return {};
    if (handle_.stop().get()) {
      if (write_queue_.empty() && pending_count_ == 0) return {};
      // Outstanding requests are awaited for a bounded time only, so that
      // releasing the driver cannot hang on a silent controller.
      const auto now = Clock::now();
      if (!stop_deadline) stop_deadline = now + stop_grace_;
      if (now >= *stop_deadline) return {};
    }
  }
}

void HmiRunner::drain_channel() {
  // Cleared before looking: a message queued after this either is taken below
  // or its sender finds the flag clear and wakes the thread again.
  wake_pending_->exchange(false, std::memory_order_acq_rel);
  while (!stop_) {
    auto m = rx_.try_recv();
    if (!m) return;
    take(*m);
  }
}

void HmiRunner::take(RunnerMessage& m) {
  if (auto* w = std::get_if<RunnerWrite>(&m)) {
    write_queue_.push_back(PendingWrite{std::move(w->frame), std::move(w->cell), 0, w->seq});
  } else {
    stop_ = true;
  }
}

std::expected<void, HmiError> HmiRunner::write_from_queue() {
  while (!write_queue_.empty()) {
    // Every queued frame goes in one system call (up to kMaxGather), so a
    // burst of requests leaves in as few segments as the socket allows.
    // A frame counts as in flight from its first byte on; one begun is always
    // finished (it was begun below the bound, and nothing is filed before it).
    iovec iov[kMaxGather];
    std::size_t n_iov = 0;
    for (auto it = write_queue_.begin();
         it != write_queue_.end() && n_iov < kMaxGather && pending_count_ + n_iov < kMaxInFlight; ++it, ++n_iov) {
      iov[n_iov].iov_base = it->frame.data() + it->written;
      iov[n_iov].iov_len = it->frame.size() - it->written;
    }
    // Every key is taken: the rest waits for a reply to free one.
    if (n_iov == 0) return {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n_iov;
    const ssize_t n = ::sendmsg(socket_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      const OsError e = OsError::last();
      log::error(kRunnerTarget, "HMI TCP write error: {}", e.text());
      // The stream may hold part of a frame now: nothing after it can be
      // trusted, so the connection ends. The refused frame stays queued and
      // fails with this error in `finish`, once the connection is marked
      // gone, like every other request. Replies the connection delivered
      // before it broke still reach their requests: a write the controller
      // carried out and answered is not reported as failed. What that read
      // meets does not change why the connection ended.
      (void)read_pass();
      return std::unexpected(HmiError::from_os(e));
    }
    if (n == 0) {
      log::error(kRunnerTarget, "HMI TCP write returned 0, peer closed connection");
      return std::unexpected(HmiError::NotConnected{});
    }
    auto sent = static_cast<std::size_t>(n);
    while (sent > 0) {
      PendingWrite& w = write_queue_.front();
      const std::size_t take = std::min(sent, w.frame.size() - w.written);
      w.written += take;
      sent -= take;
      if (w.written < w.frame.size()) break;
      file_pending(w);
      write_queue_.pop_front();
    }
  }
  return {};
}

void HmiRunner::file_pending(PendingWrite& w) {
  auto& slot = pending_[w.seq];
  const std::size_t bound = reply_payload_bound(w.frame);
  if (slot) {
    // The key came round again while the controller still owes its older
    // request a reply, which it has let later requests overtake: the older
    // request is failed, and its reply, should it come, is dropped rather
    // than given to this one.
    slot->store(HmiError::UnexpectedSequenceNumber{w.seq});
    ++owed_[w.seq];
    --pending_count_;
  }
  reply_bound_[w.seq] = owed_[w.seq] > 0 ? std::max(reply_bound_[w.seq], bound) : bound;
  slot.emplace(std::move(w.cell));
  ++pending_count_;
}

std::expected<void, HmiError> HmiRunner::read_pass() {
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      const OsError e = OsError::last();
      log::error(kRunnerTarget, "HMI TCP read error: {}", e.text());
      return std::unexpected(HmiError::from_os(e));
    }
    if (n == 0) {
      log::error(kRunnerTarget, "HMI TCP read returned 0, connection lost");
      return std::unexpected(HmiError::NotConnected{});
    }
    rx_buf_.insert(rx_buf_.end(), chunk, chunk + n);
    std::size_t used = 0;
    while (rx_buf_.size() - used >= kHeaderSize) {
      const std::span<const std::uint8_t> rest(rx_buf_.data() + used, rx_buf_.size() - used);
      // A header no controller sends, or a length no request can be answered
      // with, means the stream has lost its frame boundaries: nothing after
      // it can be matched, and waiting for the bytes it promises would only
      // swallow the replies behind it. Told as soon as the header is in.
      const Header header = decode_header(rest);
      if (auto fault = out_of_step(rest, header)) return std::unexpected(HmiError::Encoding{std::move(*fault)});
      const std::size_t len = frame_length(header);
      if (rest.size() < len) break;
      auto m = decode(rest.first(len));
      if (!m) return std::unexpected(HmiError::Encoding{std::move(m.error())});
      used += len;
      match(std::move(*m));
    }
    rx_buf_.erase(rx_buf_.begin(), rx_buf_.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

std::optional<std::string> HmiRunner::out_of_step(std::span<const std::uint8_t> rest, const Header& header) const {
  auto fault = reply_header_fault(rest);
  if (!fault) {
    const std::uint8_t key = static_cast<std::uint8_t>(header.seq & 0xFF);
    if (header.text_length <= reply_bound_[key]) return std::nullopt;
    fault = fmt::format("a reply with seq {} declares {} payload bytes, its request can be answered with {} at most",
                        key, header.text_length, reply_bound_[key]);
  }
  return fmt::format("stream out of step: {}", *fault);
}

void HmiRunner::match(Message m) {
  const std::uint8_t key = static_cast<std::uint8_t>(m.header.seq & 0xFF);
  if (owed_[key] > 0) {
    --owed_[key];
    log::debug(kRunnerTarget, "HMI runner dropped the reply of a displaced request: seq {}", key);
    return;
  }
  auto& slot = pending_[key];
  if (slot) {
    RequestCell cell = std::move(*slot);
    slot.reset();
    --pending_count_;
    // A refusal fails its own request only: the stream is in step, so the
    // connection and every other request go on.
    if (const auto* refusal = std::get_if<Refusal>(&m.body)) {
      cell.store(HmiError::Refused{refusal->major, refusal->minor});
    } else {
      cell.store(std::move(m));
    }
    return;
  }
  if (m.is_response()) log::error(kRunnerTarget, "HMI runner received response with no awaiting handle: seq {}", key);
}

std::expected<PendingStart, OsError> start_runner(OwnedFd socket, ThreadHandle pass_in, Receiver<RunnerMessage> rx,
                                                  std::optional<ThreadConfig> config, ErroredFlag errored,
                                                  std::shared_ptr<ExitRecord> exit_record, WakePending wake_pending,
                                                  Duration stop_grace) {
  return spawn_worker(WorkerOptions{workers::kHmi, std::move(config), errored},
                      HmiRunner(std::move(pass_in), std::move(socket), std::move(rx), errored,
                                std::move(exit_record), std::move(wake_pending), stop_grace));
}

}  // namespace korvane::hmi
