// The RMI driver: its configuration, the connect handshake on the
// controller's port 16001, the session connection run by the connection
// thread (runner.hpp), request submission with instruction sequence ids, and
// the disconnect.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/thread_util.hpp"
#include "rmi/communication.hpp"
#include "rmi/errors.hpp"
#include "rmi/gates.hpp"
#include "rmi/packets.hpp"
#include "rmi/rmi_handle.hpp"
#include "rmi/runner.hpp"
#include "rmi/socket.hpp"

namespace korvane::rmi {

inline constexpr std::uint16_t kHandshakePort = 16001;

// The connection settings of one driver.
struct RmiDriverConfig {
  IpAddress address;
  // Lowest RMI major version the controller may report at connect.
  std::uint8_t expected_major_version = 7;
  // Installed software options, for the feature gates.
  std::vector<SoftwareOptions> software_options;
  // Most requests written and not yet answered (at least 1).
  std::uint8_t buffer_cnt = 8;
  // Bound of each step of the handshake (greater than zero).
  Duration timeout = std::chrono::seconds(2);

  // Checks buffer_cnt ("buffer_cnt must be at least 1") before the time-out
  // ("timeout_secs must be positive"), both PacketStructure errors. A time-out
  // that rounds to zero nanoseconds counts as not positive. `timeout_secs`
  // must be finite and below 2^64 (the Python layer refuses the rest).
  static RmiResult<RmiDriverConfig> create(IpAddress address, std::uint8_t expected_major_version,
                                           std::vector<SoftwareOptions> software_options, std::uint8_t buffer_cnt,
                                           double timeout_secs);

  double timeout_secs() const { return std::chrono::duration<double>(timeout).count(); }
  // "Invalid IP address: {}" with the parser's message.
  RmiResult<void> set_address(std::string_view text);
  // "Timeout must be positive".
  RmiResult<void> set_timeout_secs(double secs);
  // "buffer_cnt must be at least 1"; the old value stays on failure.
  RmiResult<void> set_buffer_cnt(std::uint8_t n);
};

// The next instruction id after `previous`: 1, 2, ... 4294967295, then 1
// again; never 0.
constexpr std::uint32_t next_sequence_id(std::uint32_t previous) {
  return previous == UINT32_MAX ? 1 : previous + 1;
}

// One live session.
struct RmiConnection {
  ThreadHandle thread;
  Sender<RunnerMessage> sender;
  ErroredFlag errored;
  std::uint16_t major_version = 0;  // as the controller reported them
  std::uint16_t minor_version = 0;
};

// Threads: sends (send_generic, send_full_reset) and the queries may run on
// several threads at once; the submission lock keeps the ids in order.
// connect, disconnect and destruction replace or release the connection
// record that every other call reads, so each needs the driver to itself:
// its caller keeps every other call on the driver out while it runs. The
// Python layer does so with the driver's borrow flag.
class RmiDriver {
 public:
  explicit RmiDriver(RmiDriverConfig config) : config_(std::move(config)) {}
  RmiDriver(const RmiDriver&) = delete;
  RmiDriver& operator=(const RmiDriver&) = delete;
  // A connected driver disconnects: the disconnect line goes out if the
  // connection takes it, and the runner is joined (its wait is bounded).
  ~RmiDriver();

  // The handshake (connect, FRC_Connect, one reply line, each step bounded by
  // the configured time-out), then the session connection and its runner.
  // A connection whose runner has ended is released first; one whose runner
  // still runs refuses the call ("Driver already started"). Every blocking
  // step goes through `waiter`.
  RmiResult<FrcConnectResponse> connect(std::optional<ThreadConfig> thread_config, const Waiter& waiter);
  // Queues the disconnect line ahead of every unsent request and joins the
  // runner through `waiter`. The handle is answered Disconnected when the
  // runner ends (the controller's reply is not read). Without a connection,
  // or with one whose runner has ended (which is released), Disconnected.
  RmiResult<RmiHandleGeneric> disconnect(const Waiter& waiter);

  bool is_connected() const;
  bool has_connection_errored() const;
  // (major, minor) as the controller reported them; none while unconnected.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> version() const;

  // Numbers an instruction, checks the packet against the feature gates and
  // queues it for the runner. An id is taken only by a packet that is queued,
  // and ids are taken and queued in one step, so the controller sees them
  // without gap and in order whichever threads send. Numbering starts at 1
  // on connect and again after every FRC_Initialize queued.
  RmiResult<RmiHandleGeneric> send_generic(SendPacket packet);

  // FRC_Reset, then FRC_Abort, each waited for through `waiter` (their
  // outcomes are dropped), then a second FRC_Reset, whose handle is returned
  // without waiting. A failed submission ends it at once.
  RmiResult<RmiHandleGeneric> send_full_reset(const Waiter& waiter);

  const RmiDriverConfig& config() const { return config_; }
  // The live session, if any.
  const RmiConnection* connection() const { return connection_ ? &*connection_ : nullptr; }

 private:
  // The unit tests' way in: they put a record in states that a live runner
  // passes through too briefly to catch, and read or set the numbering.
  friend struct RmiDriverTestPeer;

  RmiResult<FrcConnectResponse> handshake(HandshakeSocket& socket) const;
  // Disconnected when the runner's queue is closed.
  RmiResult<RmiHandleGeneric> queue_terminate(RmiConnection& connection);
  // Takes the record out of the driver and joins its runner through `waiter`.
  void release_connection(const Waiter& waiter);

  RmiDriverConfig config_;
  std::optional<RmiConnection> connection_;
  mutable std::mutex submit_;  // guards sequence_ and the order of the queue
  std::uint32_t sequence_ = 0;
};

}  // namespace korvane::rmi
