/*
 * Runs the HSPO broker thread. One nonblocking UDP socket receives robot datagrams, and each is
 * decoded and routed by sender IP to the RobotSenders registered for that address. Each sender
 * holds three bounded channels and per-stream state shared with its receiver ends. Registrations
 * and stop requests come from HspoBroker over a channel and a shared flag, each followed by a wake
 * of the poller. Each loop pass waits, checks stop, takes new registrations, drains the socket,
 * updates connected flags by time-out, removes abandoned senders and recomputes the wait.
 */
#include "hspo/broker.hpp"

#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.hpp"

namespace korvane::hspo {

namespace {

using Clock = std::chrono::steady_clock;

// Software receive stamps, reported in software form.
constexpr int kTimestampFlags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
// If the stamp does not fit, the kernel sets MSG_CTRUNC and kernel_stamp yields nothing.
constexpr std::size_t kControlBuffer = 256;

// The first usable software stamp among the control messages.
std::optional<Timestamp> kernel_stamp(msghdr& msg) {
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING) continue;
    // A short stamp message ends the search instead of being skipped.
    if (c->cmsg_len < CMSG_LEN(sizeof(scm_timestamping))) return std::nullopt;
    scm_timestamping stamps;
    std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
    const timespec& ts = stamps.ts[0];
    // An all-zero or out-of-range stamp is skipped for the next control message.
    if ((ts.tv_sec == 0 && ts.tv_nsec == 0) || ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec > UINT32_MAX) continue;
    // Folds whole seconds out of the nanoseconds: tv_nsec 1,500,000,000 adds one second and leaves
    // 500,000,000.
    std::int64_t secs = ts.tv_sec + ts.tv_nsec / 1'000'000'000;
    return Timestamp{secs, static_cast<std::uint32_t>(ts.tv_nsec % 1'000'000'000)};
  }
  return std::nullopt;
}

// Receives one datagram into `buffer`; the error is the errno.
std::expected<Received, int> receive(int fd, std::span<std::uint8_t> buffer, bool timestamps) {
  Received r;
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) unsigned char control[kControlBuffer];
  msghdr msg{};
  msg.msg_name = &r.from;
  msg.msg_namelen = sizeof r.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Without stamps, no control buffer is passed, and kernel_stamp is never consulted.
  if (timestamps) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  // The socket is nonblocking, so an empty queue comes back as EAGAIN in the error.
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) return std::unexpected(errno);
  r.length = static_cast<std::size_t>(n);
  if (timestamps) r.kernel_stamp = kernel_stamp(msg);
  return r;
}

template <class T>
void push(const BoundedSender<T>& tx, const T& packet) {
  // Full: the oldest packet gives way. A rendezvous channel with nobody
  // waiting, or a channel nobody reads any more, loses the packet.
  tx.send_drop_oldest(packet);
}

}  // namespace

// Uses 128 bits so that secs times a million cannot overflow before the clamp. For example, 2 s
// and 1,500 ns give 2,000,001. Negative seconds give 0.
std::uint64_t unix_micros(const Timestamp& t) noexcept {
  if (t.secs < 0) return 0;
  const auto secs = static_cast<unsigned __int128>(t.secs);
  const unsigned __int128 micros = secs * 1'000'000u + t.nanos / 1000u;
  if (micros > UINT64_MAX) return UINT64_MAX;
  return static_cast<std::uint64_t>(micros);
}

// deliver picks the state by the packet's variant index, so states[0], [1] and [2] pair with the
// TCP, joint and variable channels in that order. The connected flag is shared by both halves and
// starts false.
std::pair<RobotSender, ReceiverEnds> make_receiver(IpAddress address, std::size_t capacity, Duration connection_timeout) {
  auto [tcp_tx, tcp_rx] = bounded_channel<TcpCartesianPositionPacket>(capacity);
  auto [joint_tx, joint_rx] = bounded_channel<JointAnglesPacket>(capacity);
  auto [var_tx, var_rx] = bounded_channel<VariablesPacket>(capacity);
  std::array<std::shared_ptr<StreamState>, kStreams> states{
      std::make_shared<StreamState>(), std::make_shared<StreamState>(), std::make_shared<StreamState>()};
  SharedFlag connected(false);
  RobotSender sender{.connection_timeout = connection_timeout,
                     .last_receive = std::nullopt,
                     .connected = connected,
                     .tcp = std::move(tcp_tx),
                     .joint = std::move(joint_tx),
                     .var = std::move(var_tx),
                     .states = states,
                     .restart = {},
                     .address = address};
  ReceiverEnds ends{.connected = connected,
                    .tcp = {std::move(tcp_rx), states[0]},
                    .joint = {std::move(joint_rx), states[1]},
                    .var = {std::move(var_rx), states[2]}};
  return {std::move(sender), std::move(ends)};
}

// ---- routing ----------------------------------------------------------------

void RoutingTable::add(RobotSender sender) {
  // Creates the address's list on first use. Several senders may share one address, and each gets
  // every packet from it.
  auto& list = table_[sender.address];
  list.push_back(std::move(sender));
}

void RoutingTable::deliver(const IpAddress& from, const Packet& packet, std::uint64_t received_micros,
                           Clock::time_point now) {
  const auto it = table_.find(from);
  if (it == table_.end()) return;
  const std::size_t stream = packet.index();
  const PacketHeader& h = std::visit([](const auto& p) -> const PacketHeader& { return p.header; }, packet);
  for (RobotSender& s : it->second) {
    // Every decoded packet counts as a sign of life, accepted or not.
    s.last_receive = now;
    s.connected.set(true);
    // Clears the restart flag as it is used, so only the first packet of a stream after a time-out
    // passes restart.
    const bool restart = std::exchange(s.restart[stream], false);
    // Rejected packets are still counted as signs of life.
    if (!s.states[stream]->accept(h.index, h.clock, received_micros, restart)) continue;
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, TcpCartesianPositionPacket>) push(s.tcp, p);
          else if constexpr (std::is_same_v<T, JointAnglesPacket>) push(s.joint, p);
          else push(s.var, p);
        },
        packet);
  }
}

// A sender that has never received anything is reported as disconnected.
void RoutingTable::check_connections(Clock::time_point now) {
  for (auto& [addr, list] : table_) {
    for (RobotSender& s : list) {
      if (!s.last_receive) {
        s.connected.set(false);
        continue;
      }
      // Clamped at zero so that a receive time later than `now` cannot give a negative span.
      const auto elapsed = std::max(Clock::duration::zero(), now - *s.last_receive);
      if (elapsed <= s.connection_timeout) {
        s.connected.set(true);
      } else {
        s.connected.set(false);
        s.last_receive.reset();
        s.restart.fill(true);
      }
    }
  }
}

void RoutingTable::prune() {
  for (auto it = table_.begin(); it != table_.end();) {
    auto& list = it->second;
    std::erase_if(list, [](const RobotSender& s) { return s.abandoned(); });
    // An address is erased once its last sender is gone.
    it = list.empty() ? table_.erase(it) : std::next(it);
  }
}

// Wakes at least as often as the shortest connection time-out, clamped between kMinPollTimeout and
// kMaxPollTimeout. An empty table waits kMaxPollTimeout.
Duration RoutingTable::poll_timeout() const {
  Duration t = kMaxPollTimeout;
  for (const auto& [addr, list] : table_) {
    for (const RobotSender& s : list) t = std::min(t, s.connection_timeout);
  }
  return std::max(t, kMinPollTimeout);
}

void RoutingTable::disconnect_all() {
  for (auto& [addr, list] : table_) {
    for (RobotSender& s : list) s.connected.set(false);
  }
}

std::size_t RoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& [addr, list] : table_) n += list.size();
  return n;
}

// ---- the thread -------------------------------------------------------------

std::expected<void, std::string_view> route_datagram(const Received& r, std::span<const std::uint8_t> buffer,
                                                     RoutingTable& routes) {
  const auto sender = IpAddress::from_sockaddr(r.from);
  if (!sender) return std::unexpected(std::string_view("unknown address family"));
  // A broker on an IPv6 wildcard sees its IPv4 senders as mapped addresses,
  // and their receivers are named by the IPv4 address.
  const IpAddress from = sender->unmapped();
  // Empty datagrams and unregistered senders are skipped before any decoding.
  if (r.length == 0 || !routes.wants(from)) return {};
  // Never reads past the buffer, even if the reported length exceeds it.
  const auto packet = decode(buffer.first(std::min(r.length, buffer.size())));
  // Undecodable datagrams are dropped without an error.
  if (!packet) return {};
  const auto now = Clock::now();
  // Falls back to Timestamp::now() when no kernel stamp came.
  const std::uint64_t micros = unix_micros(r.kernel_stamp.value_or(Timestamp::now()));
  routes.deliver(from, *packet, micros, now);
  return {};
}

std::expected<SocketRegistration, GeneralThreadError<>> BrokerBody::socket() {
  OwnedFd fd(::socket(listen.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Failure to create or bind the socket is one error.
  if (!fd || ::bind(fd.get(), listen.sockaddr_ptr(), listen.length()) != 0) {
    return std::unexpected(thread_error::FailedSocketBinding{});
  }
  socket_fd = std::move(fd);
  const int flags = kTimestampFlags;
  // Stamps are optional: if the option fails, the broker logs it and runs without them.
  if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags) == 0) {
    timestamps = true;
  } else {
    log::debug(kTarget, "HSPO kernel rx timestamps unavailable: {}", OsError::last().text());
  }
  return SocketRegistration{socket_fd.get(), interest::kUdpSocket};
}

std::expected<void, GeneralThreadError<>> BrokerBody::run(WorkerIo& io) {
  RoutingTable routes;
  std::vector<std::uint8_t> buffer(kMaxDatagram, 0);
  Duration poll_timeout = kMaxPollTimeout;

  const auto receive_one = [this](std::span<std::uint8_t> into) { return receive(socket_fd.get(), into, timestamps); };

  for (;;) {
    auto events = io.poller.wait(poll_timeout, kPollEvents);
    if (!events) {
      // A failing wait returns at once; pausing for one time-out keeps a
      // persistent failure from spinning the thread.
      log::error(kTarget, "HSPO broker poll error: {}", events.error().text());
      std::this_thread::sleep_for(poll_timeout);
    }
    // Checked after the wait and before draining, so that no datagram is routed once stop has been
    // seen.
    if (stop.get()) break;
    // New senders are added before this pass drains the socket, so packets in the same batch reach
    // them.
    for (auto r = registrations.try_recv(); r; r = registrations.try_recv()) routes.add(std::move(*r));
    if (events) {
      for (const PollEvent& e : *events) {
        if (e.token == kSocketToken && (e.readable() || (e.flags & EPOLLPRI) != 0)) {
          drain_datagrams(receive_one, buffer, routes);
        }
      }
    }
    routes.check_connections(Clock::now());
    routes.prune();
    poll_timeout = routes.poll_timeout();
  }
  // Receiver ends see the disconnection when the thread exits.
  routes.disconnect_all();
  return {};
}

// ---- the broker -------------------------------------------------------------

std::expected<std::pair<HspoBroker, PendingStart>, HspoBrokerNotInitializedError> HspoBroker::spawn(
    const ListenAddr& listen, std::optional<ThreadConfig> config) {
  auto [reg_tx, reg_rx] = channel<RobotSender>();
  ErroredFlag errored(false);
  SharedFlag stop(false);
  auto pending = spawn_worker({workers::kHspo, config, errored}, BrokerBody(listen, std::move(reg_rx), stop));
  if (!pending) return std::unexpected(HspoBrokerNotInitializedError{});
  // The caller must start the PendingStart and pass the result to attach. Until then waker_ is
  // empty, so a registration is only taken up at the next wait time-out.
  return std::pair{HspoBroker(std::move(reg_tx), errored, stop), std::move(*pending)};
}

void HspoBroker::attach(StartedWorker started) {
  join_ = std::move(started.join);
  waker_ = std::move(started.waker);
}

std::expected<void, HspoBrokerNotInitializedError> HspoBroker::register_receiver(RobotSender sender) const {
  // The send fails once the thread's receiving end is gone.
  if (!registrations_.send(std::move(sender))) return std::unexpected(HspoBrokerNotInitializedError{});
  if (waker_) (void)waker_->wake();
  return {};
}

void HspoBroker::request_stop() const {
  stop_.raise();
  if (waker_) (void)waker_->wake();
}

BrokerSlot& broker_slot() {
  // Never destroyed: a broker thread may outlive the interpreter's exit.
  static BrokerSlot* slot = new BrokerSlot;
  return *slot;
}

}  // namespace korvane::hspo
