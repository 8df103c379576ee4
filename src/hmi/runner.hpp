// The connection thread "fanuc-hmi-runner": it alone owns the TCP socket to
// the controller once started. Requests arrive encoded on a queue; the thread
// writes them without blocking, reassembles the controller's frames from the
// byte stream and completes each request's cell when the reply carrying its
// 8-bit sequence number arrives.
//
// Every request ends: on the way out, for any reason, every queued and
// pending request gets a terminal error, `running` is cleared, and a loop
// error also raises `errored`. A write the connection refuses ends it, but
// the replies already in the socket are read first: a request whose reply
// arrived ends with that reply.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/fd.hpp"
#include "core/thread_util.hpp"
#include "hmi/handle.hpp"

namespace korvane::hmi {

inline constexpr std::string_view kRunnerTarget = "korvane::hmi::runner";
inline constexpr std::chrono::milliseconds kRunnerPoll{96};
// Requests written and awaiting their reply at most: one 8-bit key each, and
// one key always free. A request beyond it waits in the write queue until a
// reply frees a key, rather than displacing a pending request.
inline constexpr std::size_t kMaxInFlight = 255;
// After the owner asks the thread to stop, outstanding requests are awaited
// at most this long; then they are failed and the thread ends.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// The thread's reference to a request's cell: released unanswered, it stores
// NotConnected, so no waiter is left without an outcome.
using RequestCell = CellWriter<ResponseOrError>;
RequestCell request_cell(HmiCellRef cell);

struct RunnerWrite {
  std::vector<std::uint8_t> frame;
  RequestCell cell;
  std::uint8_t seq = 0;
};
struct RunnerStop {};
using RunnerMessage = std::variant<RunnerWrite, RunnerStop>;

// The error that ended the thread's loop, kept for the driver: a connect
// whose handshake fails reports why the connection went, not only that it did.
class ExitRecord {
 public:
  void set(HmiError e) {
    std::lock_guard lock(mutex_);
    error_ = std::move(e);
  }
  std::optional<HmiError> get() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<HmiError> error_;
};

// Set by a sender that woke the thread, cleared by the thread before it
// drains the queue: a burst of requests costs one wake, not one each.
using WakePending = std::shared_ptr<std::atomic<bool>>;

// The thread's body (core/thread_util.hpp's WorkerBody).
class HmiRunner {
 public:
  HmiRunner(ThreadHandle handle, OwnedFd socket, Receiver<RunnerMessage> rx, ErroredFlag errored,
            std::shared_ptr<ExitRecord> exit_record, WakePending wake_pending, Duration stop_grace = kStopGrace);
  HmiRunner(HmiRunner&&) noexcept = default;

  std::expected<SocketRegistration, GeneralThreadError<>> socket();
  // The loop and its exits; returns an error only for nothing (loop errors are
  // handled here: logged, every request failed, `errored` raised).
  std::expected<void, GeneralThreadError<>> run(WorkerIo& io);

 private:
  struct PendingWrite {
    std::vector<std::uint8_t> frame;
    RequestCell cell;
    std::size_t written = 0;
    std::uint8_t seq = 0;
  };

  std::expected<void, HmiError> loop(WorkerIo& io);
  void drain_channel();
  // One message off the queue: a write joins the write queue, Stop sets stop_.
  void take(RunnerMessage& m);
  std::expected<void, HmiError> write_from_queue();
  std::expected<void, HmiError> read_pass();
  void file_pending(PendingWrite& w);
  // Why the frame at the front of `rest` (a header at least, decoded as
  // `header`) cannot be one a controller sends in answer to what was written,
  // or nothing.
  std::optional<std::string> out_of_step(std::span<const std::uint8_t> rest, const Header& header) const;
  void match(Message m);
  void finish(const HmiError& error, bool by_loop_error);

  ThreadHandle handle_;
  OwnedFd socket_;
  Receiver<RunnerMessage> rx_;
  ErroredFlag errored_;
  std::shared_ptr<ExitRecord> exit_record_;
  WakePending wake_pending_;
  Duration stop_grace_;
  std::vector<std::uint8_t> rx_buf_;
  std::deque<PendingWrite> write_queue_;
  std::array<std::optional<RequestCell>, 256> pending_;
  std::size_t pending_count_ = 0;
  // Per key: replies still owed to requests that a later request with the
  // same key displaced. Such a reply is dropped, never given to the newer one.
  std::array<std::uint32_t, 256> owed_{};
  // Per key: the largest payload a reply with that key may declare, from the
  // request last written with it (and a displaced one still owed a reply).
  std::array<std::size_t, 256> reply_bound_{};
  bool stop_ = false;
  bool writable_ = false;
};

// Spawns the thread on `socket`; the caller waits for its start (start_thread).
std::expected<PendingStart, OsError> start_runner(OwnedFd socket, ThreadHandle pass_in, Receiver<RunnerMessage> rx,
                                                  std::optional<ThreadConfig> config, ErroredFlag errored,
                                                  std::shared_ptr<ExitRecord> exit_record, WakePending wake_pending,
                                                  Duration stop_grace = kStopGrace);

}  // namespace korvane::hmi
