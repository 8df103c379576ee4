// The HMI driver: one controller over SNPX/HMI. It keeps the connection record
// (the thread's owner handle, the queue to it, `errored`), hands out 8-bit
// sequence numbers, runs the connect handshake and builds the port requests.
// Every request goes through send_message, which queues the encoded frame for
// the connection thread and returns the request's cell.
//
// Blocking steps (the thread's start, the handshake's waits, the join of
// disconnect) take a waiter (core/sliced_wait.hpp), so the Python layer can
// wait in slices with the interpreter lock released.
//
// Threads: requests and the queries may run on several threads at once.
// connect, disconnect, destruction and changes to the register assignments
// replace or change what every other call reads, so each needs the driver to
// itself: its caller keeps every other call on the driver out while it runs.
// The Python layer does so with the driver's borrow flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/net.hpp"
#include "core/sliced_wait.hpp"
#include "core/thread_util.hpp"
#include "hmi/asg_entry.hpp"
#include "hmi/handle.hpp"
#include "hmi/ports.hpp"
#include "hmi/runner.hpp"

namespace korvane::hmi {

inline constexpr std::string_view kDriverTarget = "korvane::hmi";
inline constexpr std::uint16_t kHmiPort = 60008;

struct HmiConnection {
  ThreadHandle handle;  // the owner: its release stops and joins the thread
  Sender<RunnerMessage> tx;
  ErroredFlag errored;
  WakePending wake_pending;
};

// Why connect failed: the socket or the thread could not be started (the
// system's error), or an HmiError.
using ConnectError = std::variant<OsError, HmiError>;

// A queued port read: its cell, and what the result caster needs.
struct PortRead {
  HmiCellRef cell;
  PortUnit unit;
  bool single;
  std::uint16_t start;
  std::uint16_t count;
};

class HmiDriver {
 public:
  explicit HmiDriver(IpAddress address, Duration stop_grace = kStopGrace);
  HmiDriver(const HmiDriver&) = delete;
  HmiDriver& operator=(const HmiDriver&) = delete;
  // Without disconnect: stops the thread, which awaits outstanding replies for
  // a bounded time (kStopGrace) and fails what is left; blocks until it ends.
  ~HmiDriver();

  const IpAddress& address() const noexcept { return address_; }
  // "192.0.2.10", "::1": the address as the records name it.
  std::string ip() const { return address_.text(); }

  // The current sequence number, advancing the counter (wrapping 255 -> 0).
  std::uint8_t next_seq() noexcept { return seq_.fetch_add(1, std::memory_order_relaxed); }
  std::uint8_t peek_seq() const noexcept { return seq_.load(std::memory_order_relaxed); }

  bool has_connection() const noexcept { return conn_.has_value(); }
  bool is_connected() const noexcept { return conn_ && conn_->handle.running().get(); }
  bool has_connection_errored() const noexcept { return conn_ && conn_->errored.get(); }

  // The variables assigned to registers (registration is the caller's, under
  // its exclusive hold of the driver). Emptied by every successful connect,
  // whose "CLRASG" clears the controller's assignments.
  AsgRegistry& asg_registry() noexcept { return asg_registry_; }

  // Queues one frame; the request's cell, or NotConnected (no connection, or
  // its thread has ended) or Encoding.
  std::expected<HmiCellRef, HmiError> send_message(Message m) const;

  // One controller command text (offset 0); the handle's result is nothing.
  std::expected<HmiHandle<std::monostate>, HmiError> write(std::string text);

  // ---- connection ----

  template <class Waiter>
  std::expected<void, ConnectError> connect(Duration timeout, std::optional<ThreadConfig> config, Waiter&& waiter);

  // NotConnected without a connection record.
  template <class Waiter>
  std::expected<void, HmiError> disconnect(Waiter&& waiter);

  // ---- port requests ----
  // `index` is the caller's index (already within 16 bits); the checks of the
  // port's flags and of the count's range are the caller's.

  // count >= 1.
  std::expected<PortRead, HmiError> read_port(DataPortVariants kind, std::uint16_t index, std::uint16_t count);
  // A run of registers from `index` (counted from 1).
  std::expected<HmiHandle<std::vector<std::int16_t>>, HmiError> read_array(std::uint16_t index, std::uint16_t count);

  // One write request of every value to a port of the matching unit, without
  // looking at the port's flags.
  std::expected<HmiHandle<std::monostate>, HmiError> write_array_unsafe(DataPortVariants kind, std::uint16_t index,
                                                                        const std::vector<bool>& bits);
  std::expected<HmiHandle<std::monostate>, HmiError> write_array_unsafe(DataPortVariants kind, std::uint16_t index,
                                                                        std::span<const std::int16_t> words);
  std::expected<HmiHandle<std::monostate>, HmiError> write_array_unsafe(DataPortVariants kind, std::uint16_t index,
                                                                        std::span<const std::string> texts);

 private:
  // The unit tests' way in: they put a record in states that a live thread
  // passes through too briefly to catch.
  friend struct HmiDriverTestPeer;

  std::expected<HmiHandle<std::monostate>, HmiError> send_write(Message m);
  template <class Waiter>
  std::expected<void, HmiError> handshake(Duration timeout, Waiter& waiter);
  // Takes the record out, queues Stop and wakes the thread.
  std::optional<HmiConnection> take_and_stop();

  IpAddress address_;
  Duration stop_grace_;
  std::optional<HmiConnection> conn_;
  std::atomic<std::uint8_t> seq_{0};
  AsgRegistry asg_registry_;
};

// ---- templates ----

template <class Waiter>
std::expected<void, HmiError> HmiDriver::handshake(Duration timeout, Waiter& waiter) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto left = [&] {
    const auto spent = std::chrono::duration_cast<Duration>(Clock::now() - start);
    return spent >= timeout ? Duration::zero() : timeout - spent;
  };
  auto init = send_message(init_frame());
  if (!init) return std::unexpected(std::move(init.error()));
  auto reply = HmiHandleGeneric(*init).wait_with(timeout, waiter);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->header != init_reply().header) {
    log::error(kDriverTarget, "Failed to connect HmiDriver to {}: did not receive expected ACKs", ip());
    return std::unexpected(HmiError::Other{"Failed to receive ACK for INIT"});
  }
  auto second = send_message(second_init_frame());
  if (!second) return std::unexpected(std::move(second.error()));
  if (auto r = HmiHandleGeneric(*second).wait_with(left(), waiter); !r) return std::unexpected(std::move(r.error()));
  // The second INIT frame's key is free again: "CLRASG" takes it.
  seq_.store(1, std::memory_order_relaxed);
  auto clear = write("CLRASG");
  if (!clear) return std::unexpected(std::move(clear.error()));
  if (auto r = clear->wait_with(left(), waiter); !r) return std::unexpected(std::move(r.error()));
  return {};
}

template <class Waiter>
std::expected<void, ConnectError> HmiDriver::connect(Duration timeout, std::optional<ThreadConfig> config,
                                                     Waiter&& waiter) {
  log::info(kDriverTarget, "Attempting to connect HmiDriver to {}", ip());
  if (conn_) {
    if (conn_->handle.running().get()) return {};
    // The connection thread has ended (its connection failed): its record
    // goes, and this connect starts afresh rather than reporting success.
    if (auto dead = take_and_stop()) join_thread(dead->handle, waiter);
  }
  auto socket = start_tcp_connect(address_, kHmiPort);
  if (!socket) return std::unexpected(socket.error());
  auto [tx, rx] = channel<RunnerMessage>();
  ThreadHandle owner = ThreadHandle::create();
  ErroredFlag errored;
  auto exit_record = std::make_shared<ExitRecord>();
  auto wake_pending = std::make_shared<std::atomic<bool>>(false);
  auto pending = start_runner(std::move(*socket), owner.to_pass_in(), std::move(rx), std::move(config), errored,
                              exit_record, wake_pending, stop_grace_);
  if (!pending) return std::unexpected(pending.error());
  if (auto s = start_thread(owner, *pending, waiter); !s) {
    return std::unexpected(HmiError::Io{IoError::other("receiving on a closed channel")});
  }
  seq_.store(0, std::memory_order_relaxed);
  conn_.emplace(HmiConnection{std::move(owner), std::move(tx), errored, std::move(wake_pending)});

  // A failed handshake leaves no record behind, so the next connect starts
  // afresh instead of reporting a connection that never came up.
  std::expected<void, HmiError> r;
  try {
    r = handshake(timeout, waiter);
  } catch (...) {
    take_and_stop();
    throw;
  }
  if (!r) {
    if (auto c = take_and_stop()) join_thread(c->handle, waiter);
    // The connection went while shaking hands: its own error says why (a
    // refused connection is the system's error, as when it fails at once).
    if (auto ended = exit_record->get()) {
      if (const auto* io = std::get_if<HmiError::Io>(&ended->value); io && io->error.os_error()) {
        return std::unexpected(*io->error.os_error());
      }
      return std::unexpected(std::move(*ended));
    }
    return std::unexpected(std::move(r.error()));
  }
  asg_registry_.clear();
  log::info(kDriverTarget, "HmiDriver connected to {}", ip());
  return {};
}

template <class Waiter>
std::expected<void, HmiError> HmiDriver::disconnect(Waiter&& waiter) {
  if (!conn_) return std::unexpected(HmiError::NotConnected{});
  log::info(kDriverTarget, "HmiDriver disconnecting from {}", ip());
  std::optional<HmiConnection> c = take_and_stop();
  log::info(kDriverTarget, "HmiDriver disconnected from {}", ip());
  join_thread(c->handle, waiter);
  return {};
}

}  // namespace korvane::hmi
