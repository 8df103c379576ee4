// The process-wide listener of the position output: one background thread
// "hspo_server" that owns one UDP socket, decodes every datagram, stamps it
// with its kernel receive time (the wall clock where the kernel gives none)
// and hands it to every receiver registered for the sender's address, one
// bounded channel per packet kind. A full channel gives up its oldest packet:
// the listener never waits for a slow reader.
//
// Receivers register by sending a RobotSender through the broker's
// registration queue and waking the thread; the thread drops a record once
// its receiver and every channel taken from it are gone.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/receive_until_would_block.hpp"
#include "core/response_cell.hpp"
#include "core/thread_util.hpp"
#include "core/net.hpp"
#include "hspo/address.hpp"
#include "hspo/packets.hpp"
#include "hspo/stream.hpp"

namespace korvane::hspo {

inline constexpr std::string_view kTarget = "korvane::hspo";
inline constexpr std::string_view kNotInitializedText =
    "HSPO server not initialized. Please initialize the server before creating a driver.";

// The longest the broker waits for an event; every registered receiver's
// connection time-out shortens it, down to kMinPollTimeout.
inline constexpr Duration kMaxPollTimeout = std::chrono::milliseconds(256);
inline constexpr Duration kMinPollTimeout = std::chrono::milliseconds(1);
inline constexpr std::size_t kPollEvents = 256;
// Receive errors in a row after which one readiness event stops draining.
inline constexpr int kMaxRecvErrorsPerEvent = 64;
inline constexpr std::size_t kStreams = 3;

// No broker, or a broker whose thread has ended.
struct HspoBrokerNotInitializedError {
  static constexpr std::string_view text() noexcept { return kNotInitializedText; }
};

// The two ends of one stream: the broker's sender, the receiver's side.
template <class T>
struct StreamEnd {
  BoundedReceiver<T> rx;
  std::shared_ptr<StreamState> state;

  StreamEnd clone() const { return {rx.clone(), state}; }
};

// The broker's record of one receiver.
struct RobotSender {
  Duration connection_timeout{};
  std::optional<std::chrono::steady_clock::time_point> last_receive;
  SharedFlag connected;
  BoundedSender<TcpCartesianPositionPacket> tcp;
  BoundedSender<JointAnglesPacket> joint;
  BoundedSender<VariablesPacket> var;
  std::array<std::shared_ptr<StreamState>, kStreams> states;
  // Set when the connection time-out found the receiver silent: the next
  // packet of each stream starts that stream afresh (a restarted controller
  // counts its index from 0 again).
  std::array<bool, kStreams> restart{};
  IpAddress address;

  // Nobody outside the broker can take a packet any more.
  bool abandoned() const {
    return tcp.receiver_count() == 0 && joint.receiver_count() == 0 && var.receiver_count() == 0;
  }
};

// The receiver's side: the connected flag and the three streams.
struct ReceiverEnds {
  SharedFlag connected;
  StreamEnd<TcpCartesianPositionPacket> tcp;
  StreamEnd<JointAnglesPacket> joint;
  StreamEnd<VariablesPacket> var;
};

// Makes the three channels of `capacity` packets each and both records.
std::pair<RobotSender, ReceiverEnds> make_receiver(IpAddress address, std::size_t capacity, Duration connection_timeout);

// The routing state of the broker thread, apart from its socket: which
// senders get a datagram from which address, and the connection time-outs.
class RoutingTable {
 public:
  using Clock = std::chrono::steady_clock;

  void add(RobotSender sender);
  // Whether any receiver wants datagrams from `from` (before decoding).
  bool wants(const IpAddress& from) const { return table_.contains(from); }
  // Hands a decoded packet to every receiver of `from`, in registration order.
  void deliver(const IpAddress& from, const Packet& packet, std::uint64_t received_micros, Clock::time_point now);
  // Refreshes the connected flags; a receiver silent for longer than its
  // connection time-out is marked disconnected and its streams restart.
  void check_connections(Clock::time_point now);
  // Drops the records nobody can read from any more.
  void prune();
  // The shortest connection time-out, between kMinPollTimeout and
  // kMaxPollTimeout; recomputed after every change, so a receiver that is
  // gone no longer shortens the wait.
  Duration poll_timeout() const;
  // Every receiver counts as disconnected: the broker is going away.
  void disconnect_all();
  std::size_t size() const;

 private:
  std::unordered_map<IpAddress, std::vector<RobotSender>, IpAddressHash> table_;
};

// One received datagram: its length in the receive buffer, its sender and
// the kernel's receive stamp, if one came with it.
struct Received {
  std::size_t length = 0;
  sockaddr_storage from{};
  std::optional<Timestamp> kernel_stamp;
};

// Routes one received datagram: ignored when empty, from an address nobody
// listens for, of a type nobody reads or too short for its record; otherwise
// decoded, stamped (the kernel's stamp, else the wall clock now) and
// delivered. An address of another family than IPv4 or IPv6 is an error.
std::expected<void, std::string_view> route_datagram(const Received& r, std::span<const std::uint8_t> buffer,
                                                     RoutingTable& routes);

// Receives and routes datagrams until the socket has nothing more.
// `receive(buffer)` returns a Received or the errno. An interrupted receive
// is retried; any other error is logged and draining goes on, so one bad
// receive does not leave the datagrams behind it unread until the next one
// arrives, but a socket that fails kMaxRecvErrorsPerEvent times in a row
// ends this drain.
template <class Receive>
void drain_datagrams(Receive&& receive, std::span<std::uint8_t> buffer, RoutingTable& routes) {
  receive_until_would_block(
      kMaxRecvErrorsPerEvent, [&] { return receive(buffer); },
      [&](const Received& r) {
        auto routed = route_datagram(r, buffer, routes);
        if (!routed) log::error(kTarget, "HSPO broker socket recv error: {}", routed.error());
        return routed.has_value();
      },
      [](int code) { log::error(kTarget, "HSPO broker socket recv error: {}", OsError{code}.text()); });
}

// The broker thread's body for spawn_worker.
struct BrokerBody {
  ListenAddr listen;
  Receiver<RobotSender> registrations;
  SharedFlag stop;
  OwnedFd socket_fd;  // set once socket() succeeded
  bool timestamps = false;

  BrokerBody(ListenAddr listen, Receiver<RobotSender> registrations, SharedFlag stop)
      : listen(listen), registrations(std::move(registrations)), stop(std::move(stop)) {}

  std::expected<SocketRegistration, GeneralThreadError<>> socket();
  std::expected<void, GeneralThreadError<>> run(WorkerIo& io);
};

// A running broker: the registration queue, the thread's waker, its flags and
// the thread itself.
class HspoBroker {
 public:
  // Spawns the thread; the caller waits for it with wait_started.
  static std::expected<std::pair<HspoBroker, PendingStart>, HspoBrokerNotInitializedError> spawn(
      const ListenAddr& listen, std::optional<ThreadConfig> config);

  HspoBroker(HspoBroker&&) noexcept = default;
  HspoBroker& operator=(HspoBroker&&) noexcept = default;

  // Finishes a start-up: the thread handed its waker back.
  void attach(StartedWorker started);

  // Queues a receiver's record and wakes the thread; fails once the thread has ended.
  std::expected<void, HspoBrokerNotInitializedError> register_receiver(RobotSender sender) const;

  bool errored() const noexcept { return errored_.get(); }
  // Raises the stop flag and wakes the thread, so it ends at once rather than
  // after its poll time-out.
  void request_stop() const;
  JoinHandle& join_handle() noexcept { return join_; }

 private:
  HspoBroker(Sender<RobotSender> registrations, ErroredFlag errored, SharedFlag stop)
      : registrations_(std::move(registrations)), errored_(std::move(errored)), stop_(std::move(stop)) {}

  Sender<RobotSender> registrations_;
  std::shared_ptr<PollWaker> waker_;
  ErroredFlag errored_;
  SharedFlag stop_;
  JoinHandle join_;
};

// The process-wide slot: at most one broker.
struct BrokerSlot {
  std::mutex mutex;
  std::optional<HspoBroker> broker;
};
BrokerSlot& broker_slot();

// Microseconds since the Unix epoch: 0 before it, saturated beyond 64 bits.
std::uint64_t unix_micros(const Timestamp& t) noexcept;

}  // namespace korvane::hspo
