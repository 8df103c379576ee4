// The broker's routing table and its thread over a real loopback socket.
// Senders bind 127.0.4.N; the broker listens on 127.0.4.210.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "hspo/broker.hpp"
#include "log_capture.hpp"

namespace korvane::hspo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A controller address as receivers are registered by it: a mapped IPv6
// address is the IPv4 one.
IpAddress addr(const char* text) { return IpAddress::parse(text)->unmapped(); }

// A variables packet whose header carries `index` and `clock`, with 1 in its first field and the
// variables type.
VariablesPacket var(std::uint32_t index, std::uint32_t clock) {
  return VariablesPacket{.header = {1, index, clock, VariablesPacket::kType}};
}

// With no receivers the poll waits `kMaxPollTimeout`. A receiver with a zero time-out is clamped
// to `kMinPollTimeout`. Once it is pruned, the 16 ms receiver sets the wait.
TEST(HspoRouting, PollTimeoutFollowsTheLiveReceiversWithAFloor) {
  RoutingTable routes;
  EXPECT_EQ(routes.poll_timeout(), kMaxPollTimeout);
  auto [fast, fast_ends] = make_receiver(addr("127.0.4.1"), 4, Duration::zero());
  auto [slow, slow_ends] = make_receiver(addr("127.0.4.2"), 4, 16ms);
  routes.add(std::move(fast));
  routes.add(std::move(slow));
  // A receiver with no time-out must not make the thread spin.
  EXPECT_EQ(routes.poll_timeout(), kMinPollTimeout);
  { auto gone = std::move(fast_ends); }
  routes.prune();
  EXPECT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes.poll_timeout(), 16ms);
}

// A cloned view keeps the route alive through `prune`. Only when the clone is also gone is the
// route removed, and then `wants` no longer accepts the address.
TEST(HspoRouting, PrunedOnlyWhenEveryChannelViewIsGone) {
  RoutingTable routes;
  auto [sender, ends] = make_receiver(addr("127.0.4.1"), 4, 16ms);
  routes.add(std::move(sender));
  auto view = ends.joint.clone();
  { auto gone = std::move(ends); }
  routes.prune();
  EXPECT_EQ(routes.size(), 1u);
  { auto gone = std::move(view); }
  routes.prune();
  EXPECT_EQ(routes.size(), 0u);
  EXPECT_FALSE(routes.wants(addr("127.0.4.1")));
}

// Receivers `a` and `b` share an address and each get every packet. With capacity 2, `a` keeps
// indices 2 and 3 after three deliveries, dropping 1. With capacity 8, `b` keeps all three. The
// receiver at .2 gets nothing and stays disconnected.
TEST(HspoRouting, DeliveryDropsTheOldestAndEachReceiverKeepsItsOwnState) {
  RoutingTable routes;
  auto [a, a_ends] = make_receiver(addr("127.0.4.1"), 2, 1s);
  auto [b, b_ends] = make_receiver(addr("127.0.4.1"), 8, 1s);
  auto [other, other_ends] = make_receiver(addr("127.0.4.2"), 8, 1s);
  routes.add(std::move(a));
  routes.add(std::move(b));
  routes.add(std::move(other));
  const auto now = Clock::now();
  for (std::uint32_t i : {1u, 2u, 3u}) routes.deliver(addr("127.0.4.1"), var(i, i), 1000, now);
  EXPECT_EQ(a_ends.var.rx.try_recv()->header.index, 2u);
  EXPECT_EQ(a_ends.var.rx.try_recv()->header.index, 3u);
  EXPECT_EQ(b_ends.var.rx.len(), 3u);
  EXPECT_TRUE(other_ends.var.rx.is_empty());
  EXPECT_TRUE(a_ends.connected.get());
  EXPECT_FALSE(other_ends.connected.get());
}

// With a 10 ms time-out: index 500 at t0 connects. Index 0 at 6 ms is refused while the stream is
// live. At 20 ms, 20 ms have passed since the last accepted packet, which is over 10 ms, so the
// receiver disconnects. Index 0 at 30 ms is then accepted as a restarted count.
TEST(HspoRouting, SilenceDisconnectsAndLetsTheStreamRestart) {
  RoutingTable routes;
  auto [s, ends] = make_receiver(addr("127.0.4.1"), 8, 10ms);
  routes.add(std::move(s));
  const auto t0 = Clock::now();
  routes.deliver(addr("127.0.4.1"), var(500, 1), 1000, t0);
  routes.check_connections(t0 + 5ms);
  EXPECT_TRUE(ends.connected.get());
  routes.deliver(addr("127.0.4.1"), var(0, 2), 1000, t0 + 6ms);  // late: refused
  routes.check_connections(t0 + 20ms);
  EXPECT_FALSE(ends.connected.get());
  routes.deliver(addr("127.0.4.1"), var(0, 3), 1000, t0 + 30ms);  // restarted count: accepted
  EXPECT_EQ(ends.var.rx.try_recv()->header.index, 500u);
  EXPECT_EQ(ends.var.rx.try_recv()->header.index, 0u);
  EXPECT_TRUE(ends.var.rx.is_empty());
}

// A scripted socket: each call hands out the next step, a datagram (the
// variables record `index` from `host`, or from a socket of another family)
// or an errno; past the end, would-block.
struct ScriptedSocket {
  // A nonzero `error` makes the call fail with that errno; otherwise the step yields a datagram
  // with `index` from `family`.
  struct Step {
    int error = 0;
    std::uint32_t index = 0;
    int family = AF_INET;
  };
  std::vector<Step> steps;
  std::size_t next = 0;
  int calls = 0;

  std::expected<Received, int> operator()(std::span<std::uint8_t> buffer) {
    ++calls;
    if (next >= steps.size()) return std::unexpected(EAGAIN);
    const Step s = steps[next++];
    if (s.error != 0) return std::unexpected(s.error);
    Received r;
    r.length = VariablesPacket::kSize;
    std::fill(buffer.begin(), buffer.begin() + 54, 0);
    buffer[7] = static_cast<std::uint8_t>(s.index);
    buffer[13] = 16;
    r.from.ss_family = static_cast<sa_family_t>(s.family);
    if (s.family == AF_INET) {
      ::inet_pton(AF_INET, "127.0.4.1", &reinterpret_cast<sockaddr_in&>(r.from).sin_addr);
    }
    return r;
  }
};

// The script covers each path: EINTR is skipped without a log line, EIO is logged and reading goes
// on, index 1 is routed, the AF_UNIX datagram is logged as an unknown family and dropped, index 3
// is routed, and would-block ends the drain.
TEST(HspoRouting, DrainingLogsAnErrorAndReadsOn) {
  testing::LogCapture capture(log::LogLevel::Error);
  RoutingTable routes;
  auto [s, ends] = make_receiver(addr("127.0.4.1"), 8, 1s);
  routes.add(std::move(s));
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  ScriptedSocket sock{{{EINTR}, {EIO}, {0, 1}, {0, 2, AF_UNIX}, {0, 3}}};
  drain_datagrams(sock, buffer, routes);
  EXPECT_EQ(ends.var.rx.try_recv()->header.index, 1u);
  EXPECT_EQ(ends.var.rx.try_recv()->header.index, 3u);
  EXPECT_TRUE(ends.var.rx.is_empty());
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "HSPO broker socket recv error: " + OsError{EIO}.text(),
                                    "HSPO broker socket recv error: unknown address family"}));

  // A socket that keeps failing ends the drain after a bounded number of tries.
  ScriptedSocket broken{std::vector<ScriptedSocket::Step>(1000, {EIO})};
  // 1000 EIO steps, but the drain stops after exactly `kMaxRecvErrorsPerEvent` calls.
  drain_datagrams(broken, buffer, routes);
  EXPECT_EQ(broken.calls, kMaxRecvErrorsPerEvent);
}

// A running broker on 127.0.4.210 at a free port, stopped and joined at the end.
class HspoBrokerTest : public ::testing::Test {
 protected:
  // Binds a probe socket to port 0 so the kernel picks a free port, reads the port back, closes
  // the probe, then spawns the broker on that port. `wait_for` gives up to 10 s for setup, and the
  // started result is handed back with `attach`.
  void SetUp() override {
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    ::inet_pton(AF_INET, "127.0.4.210", &sa.sin_addr);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(probe);
    port_ = ntohs(sa.sin_port);
    auto listen = ListenAddr::parse("127.0.4.210:" + std::to_string(port_));
    ASSERT_TRUE(listen);
    auto spawned = HspoBroker::spawn(*listen, std::nullopt);
    ASSERT_TRUE(spawned);
    auto started = spawned->second.wait_for(10s);
    ASSERT_TRUE(started);
    broker_.emplace(std::move(spawned->first));
    broker_->attach(std::move(*started));
  }
  void TearDown() override {
    // Stops and joins only when SetUp got as far as creating the broker.
    if (!broker_) return;
    broker_->request_stop();
    broker_->join_handle().join();
  }

  // Sends `d` from 127.0.4.N to the broker.
  void send_from(const char* host, const std::vector<std::uint8_t>& d) {
    // Binding to `host` with port 0 makes `host` the datagram's source address, which is what the
    // broker routes by.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.4.210", &to.sin_addr);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }

  // The same 54-byte layout the scripted socket produces.
  static std::vector<std::uint8_t> var_datagram(std::uint32_t index) {
    std::vector<std::uint8_t> d(54, 0);
    d[7] = static_cast<std::uint8_t>(index);
    d[13] = 16;
    return d;
  }

  // Sends datagrams until one reaches `ends` (the broker takes registrations
  // at its next loop pass); returns the index that got through.
  std::uint32_t until_routed(const char* host, ReceiverEnds& ends) {
    // Up to 200 tries with a 20 ms wait each, because datagrams sent before the broker takes the
    // registration are not routed.
    for (std::uint32_t i = 0; i < 200; ++i) {
      send_from(host, var_datagram(i));
      if (auto p = ends.var.rx.recv_timeout(20ms)) return p->header.index;
    }
    ADD_FAILURE() << "never routed";
    return 0;
  }

  std::uint16_t port_ = 0;
  std::optional<HspoBroker> broker_;
};

TEST_F(HspoBrokerTest, RoutesBySenderStampsAndEndsCleanly) {
  auto [sender, ends] = make_receiver(addr("127.0.4.11"), 16, 60s);
  ASSERT_TRUE(broker_->register_receiver(std::move(sender)));
  const auto before = unix_micros(Timestamp::now());
  const std::uint32_t index = until_routed("127.0.4.11", ends);
  // The next packet received must be index + 2, which shows the .12 datagram was not delivered to
  // this receiver.
  send_from("127.0.4.12", var_datagram(index + 1));  // nobody listens for this sender
  send_from("127.0.4.11", var_datagram(index + 2));
  auto p = ends.var.rx.recv_timeout(10s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.index, index + 2);
  // The packet's receive time, in microseconds, must be no more than a second before the time
  // taken before sending.
  const auto at = ends.var.state->received_micros(p->header.index, p->header.clock, true);
  ASSERT_TRUE(at);
  EXPECT_GE(*at + 1'000'000, before);
  EXPECT_TRUE(ends.connected.get());

  // Stopped: the streams end and the receiver no longer counts as connected.
  broker_->request_stop();
  // After the join the streams are closed, so the receiver reads as disconnected and the channel
  // reports Disconnected rather than a time-out.
  EXPECT_TRUE(broker_->join_handle().join());
  broker_.reset();
  EXPECT_FALSE(ends.connected.get());
  EXPECT_EQ(ends.var.rx.recv_timeout(10s).error(), RecvError::Disconnected);
}

TEST_F(HspoBrokerTest, RegistrationAfterTheThreadEndedFails) {
  broker_->request_stop();
  broker_->join_handle().join();
  auto [sender, ends] = make_receiver(addr("127.0.4.13"), 1, 1s);
  // Once the broker thread has ended, `register_receiver` returns false.
  EXPECT_FALSE(broker_->register_receiver(std::move(sender)));
  broker_.reset();
}

TEST(HspoBroker, BindFailureEndsTheStartAndRaisesErrored) {
  testing::LogCapture capture(log::LogLevel::Error);
  // Not a local address: the bind fails.
  auto spawned = HspoBroker::spawn(*ListenAddr::parse("192.0.2.1:5000"), std::nullopt);
  ASSERT_TRUE(spawned);
  auto started = spawned->second.wait_for(10s);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), StartWaitError::EndedDuringSetup);
  EXPECT_TRUE(spawned->first.errored());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"HSPO broker thread exited with error: Failed to bind socket"});
}

TEST(HspoAddress, ParsesAndPrintsTheStandardForms) {
  // Accepted forms (IPv4, bracketed IPv6, numeric scope) print back unchanged. Rejected forms
  // include host names, a missing or out-of-range or signed port, unbracketed IPv6, a non-numeric
  // scope, a leading-zero octet and leading whitespace.
  EXPECT_EQ(ListenAddr::parse("0.0.0.0:5000")->text(), "0.0.0.0:5000");
  EXPECT_EQ(ListenAddr::parse("[::]:5000")->text(), "[::]:5000");
  EXPECT_EQ(ListenAddr::parse("[fe80::1%2]:1")->text(), "[fe80::1%2]:1");
  for (const char* bad : {"localhost:5000", "10.0.0.1", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:+5", "[::1]", "::1:5",
                          "[::1%x]:5", "01.2.3.4:5", " 1.2.3.4:5"}) {
    EXPECT_FALSE(ListenAddr::parse(bad)) << bad;
  }
  // After `unmapped()`, a mapped IPv6 address equals its IPv4 form. `IpAddress::parse` refuses a
  // port, and `from_packed` refuses 5 bytes.
  EXPECT_EQ(addr("::ffff:192.0.2.1"), addr("192.0.2.1"));
  EXPECT_EQ(addr("2001:db8::1").text(), "2001:db8::1");
  EXPECT_FALSE(IpAddress::parse("10.0.0.1:80"));
  EXPECT_FALSE(IpAddress::from_packed(std::vector<std::uint8_t>(5)));
}

}  // namespace
}  // namespace korvane::hspo
