// The streaming thread and the driver's blocking steps on real threads: the
// thread runs over one end of a local datagram socket pair (whose sends block
// when the other end's queue is full, so a failed send can be made at will),
// the driver against a plain UDP socket standing in for the controller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

#include "core/byte_order.hpp"
#include "log_capture.hpp"
#include "stmo/driver.hpp"
#include "stmo/runner.hpp"

namespace korvane::stmo {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kReady = 0x01;
constexpr std::uint8_t kCommandReceived = 0x02;

Bytes status_datagram(std::uint32_t seq, std::uint8_t bits) {
  Bytes out(132);
  bytes::BeWriter w(out);
  w.write<std::uint32_t>(0).write<std::uint32_t>(3).write(seq).write(bits);
  return out;
}

// Reads one datagram from `fd` within `timeout`; empty when none came.
Bytes read_datagram(int fd, std::chrono::milliseconds timeout = 2s) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
  Bytes buf(2048);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

std::uint32_t u32_at(const Bytes& b, std::size_t at) { return bytes::load_be<std::uint32_t>(b, at); }

MotionCommandPacket command(double j1) {
  MotionCommandPacket m;
  m.joints[0] = j1;
  return m;
}

// A datagram pair: the thread's end (non-blocking, as its real socket is) and
// the controller's end.
std::pair<int, int> runner_socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return {fds[0], fds[1]};
}

// A streaming thread whose socket is one end of a datagram pair; the test
// plays the controller on the other end.
class RunnerHarness {
 public:
  explicit RunnerHarness(bool send_last_command = false) {
    std::tie(runner_fd_, controller_) = runner_socket_pair();
    auto [tx, rx] = channel<ToThreadMessage>();
    messages_.emplace(std::move(tx));
    auto pending = spawn_worker(WorkerOptions{workers::kStmo, std::nullopt, errored_},
                                StreamRunner(handle_.to_pass_in(), OwnedFd(runner_fd_), std::move(rx), received_,
                                             loop_, send_last_command));
    EXPECT_TRUE(pending.has_value());
    EXPECT_TRUE(start_thread(handle_, *pending, blocking_waiter).has_value());
  }
  ~RunnerHarness() {
    stop();
    ::close(controller_);
  }

  void send(ToThreadMessage m) {
    ASSERT_TRUE(messages_->send(std::move(m)).has_value());
    ASSERT_TRUE(handle_.wake().has_value());
  }
  // As a disconnect leaves a message: queued without a wake-up of its own.
  void queue_only(ToThreadMessage m) { ASSERT_TRUE(messages_->send(std::move(m)).has_value()); }
  void status(std::uint32_t seq, std::uint8_t bits = kReady | kCommandReceived) {
    const Bytes d = status_datagram(seq, bits);
    ASSERT_EQ(::send(controller_, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
  void stop() {
    if (handle_.holds_thread()) std::move(handle_).join();
  }

  int controller() const { return controller_; }
  int runner_fd() const { return runner_fd_; }
  ControlLoopSignal& loop() { return *loop_; }
  const std::shared_ptr<ControlLoopSignal>& shared_loop() const { return loop_; }
  const ThreadHandle& handle() const { return handle_; }
  RxQueue& received() { return *received_; }
  const ErroredFlag& errored() const { return errored_; }

 private:
  int controller_ = -1;
  int runner_fd_ = -1;
  ThreadHandle handle_ = ThreadHandle::create();
  ErroredFlag errored_;
  std::optional<Sender<ToThreadMessage>> messages_;
  std::shared_ptr<RxQueue> received_ = std::make_shared<RxQueue>();
  std::shared_ptr<ControlLoopSignal> loop_ = std::make_shared<ControlLoopSignal>();
};

QueuedCommands batch(std::vector<MotionCommandPacket> caller_order, const StmoHandle& h) {
  std::reverse(caller_order.begin(), caller_order.end());
  return QueuedCommands{std::move(caller_order), h.writer()};
}

TEST(StmoRunner, BatchGoesOutInOrderOnePerReadyStatusAndSetsItsHandleAfterTheLast) {
  RunnerHarness h;
  const StmoHandle handle = StmoHandle::create();
  h.send(batch({command(1), command(2), command(3)}, handle));
  for (std::uint32_t seq = 10; seq < 13; ++seq) {
    h.status(seq);
    const Bytes m = read_datagram(h.controller());
    ASSERT_EQ(m.size(), 64u);  // no version reply yet: the single layout
    EXPECT_EQ(u32_at(m, 8), seq);
    EXPECT_EQ(bytes::load_be<float>(m, 28), static_cast<float>(seq - 9));
    if (seq < 12) {
      EXPECT_FALSE(handle.is_sent());
    }
  }
  ASSERT_TRUE(handle.cell().wait(2s).has_value());
  EXPECT_TRUE(handle.is_sent());
}

TEST(StmoRunner, CommandWhoseSendFailedWaitsForTheNextReadyStatus) {
  RunnerHarness h;
  // Fill the controller's receive queue from the thread's end, so that the
  // thread's next send would block.
  const Bytes filler(8, 0xEE);
  std::size_t queued = 0;
  while (::send(h.runner_fd(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) ++queued;
  ASSERT_GT(queued, 0u);

  const StmoHandle handle = StmoHandle::create();
  h.send(batch({command(7)}, handle));
  h.status(1);
  std::this_thread::sleep_for(50ms);  // past the 6 ms retry of the motion send
  EXPECT_FALSE(handle.is_sent());

  for (std::size_t i = 0; i < queued; ++i) ASSERT_EQ(read_datagram(h.controller()), filler);
  h.status(2);
  const Bytes m = read_datagram(h.controller());
  ASSERT_EQ(m.size(), 64u);
  EXPECT_EQ(u32_at(m, 8), 2u);
  EXPECT_EQ(bytes::load_be<float>(m, 28), 7.0f);
  ASSERT_TRUE(handle.cell().wait(2s).has_value());
  EXPECT_TRUE(handle.is_sent());
}

TEST(StmoRunner, ThreadEndEndsQueuedBatchesAndWakesControlLoopWaiters) {
  RunnerHarness h;
  const StmoHandle queued = StmoHandle::create();
  h.send(batch({command(1), command(2)}, queued));
  h.loop().active = true;
  const Listener listener = h.loop().event.listen();
  std::thread waiter([&] { EXPECT_TRUE(listener.wait(10s)); });
  h.stop();
  waiter.join();
  auto outcome = queued.cell().wait(2s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().is<StreamMotionError::NotConnected>());
  EXPECT_FALSE(h.handle().running().get());
  // The received-packet queue reads closed once drained.
  EXPECT_EQ(h.received().try_recv().error(), RecvError::Disconnected);
}

TEST(StmoRunner, ActiveControlLoopIsToldAndItsCommandAnswersThatStatus) {
  RunnerHarness h;
  h.loop().active = true;
  const Listener listener = h.loop().event.listen();
  h.status(41);
  ASSERT_TRUE(listener.wait(2s));
  EXPECT_TRUE(read_datagram(h.controller(), 50ms).empty());  // no repeat, no answer yet
  h.send(QueuedCommands{command(5), std::nullopt});
  const Bytes m = read_datagram(h.controller());
  ASSERT_EQ(m.size(), 64u);
  EXPECT_EQ(u32_at(m, 8), 41u);
}

TEST(StmoRunner, NoCommandFollowsTheStopDatagramOfADisconnect) {
  RunnerHarness h;
  // A command, then a disconnect's stop and stop flag, all taken by the
  // thread as it answers a ready status: the stop datagram is the last.
  h.queue_only(QueuedCommands{command(3), std::nullopt});
  h.queue_only(message::Stop{});
  h.handle().stop().set(true);
  h.status(7);
  std::vector<std::uint32_t> types;
  for (auto d = read_datagram(h.controller(), 200ms); !d.empty(); d = read_datagram(h.controller(), 200ms)) {
    types.push_back(u32_at(d, 0));
  }
  EXPECT_EQ(types, (std::vector<std::uint32_t>{2}));
}

TEST(StmoRunner, ASilentControllerEndsQueuedBatchesAndLoopWaitsAndIsAnsweredWhenItResumes) {
  testing::LogCapture capture(log::LogLevel::Warn);
  RunnerHarness h;
  h.send(message::Start{});
  EXPECT_EQ(u32_at(read_datagram(h.controller()), 0), 0u);  // start
  EXPECT_EQ(u32_at(read_datagram(h.controller()), 0), 6u);  // version request
  const StmoHandle dropped = StmoHandle::create();
  h.send(batch({command(1), command(2), command(3)}, dropped));
  h.status(1);
  ASSERT_EQ(read_datagram(h.controller()).size(), 64u);  // the first command; then nothing more comes

  auto outcome = dropped.cell().wait(5s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_TRUE(outcome->error().text().starts_with("Other Error: No status from the controller for 1."))
      << outcome->error().text();
  EXPECT_FALSE(dropped.is_sent());
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("No status from the controller for 1."));
  EXPECT_TRUE(capture.messages()[0].ends_with(" s: dropped 2 queued commands, woke 0 waiting control loops"));

  // A control loop's wait ends the same way.
  {
    h.loop().active = true;
    const LoopWaiting waiting(h.shared_loop());
    const Listener listener = h.loop().event.listen();
    ASSERT_TRUE(h.handle().wake().has_value());  // as entering the loop does
    EXPECT_TRUE(listener.wait(5s));
    EXPECT_EQ(h.loop().silences.load(), 1u);
    EXPECT_GE(Duration(h.loop().silent_ns.load()), std::chrono::seconds(1));
    h.loop().active = false;
  }

  // The controller resumes: answered as before, with the repeat of the last
  // command sent, and a new batch goes out.
  EXPECT_TRUE(h.handle().running().get());
  h.status(2);
  Bytes m = read_datagram(h.controller());
  ASSERT_EQ(m.size(), 64u);
  EXPECT_EQ(u32_at(m, 8), 2u);
  EXPECT_EQ(bytes::load_be<float>(m, 28), 1.0f);
  const StmoHandle resumed = StmoHandle::create();
  h.send(batch({command(4)}, resumed));
  h.status(3);
  m = read_datagram(h.controller());
  ASSERT_EQ(m.size(), 64u);
  EXPECT_EQ(bytes::load_be<float>(m, 28), 4.0f);
  ASSERT_TRUE(resumed.cell().wait(2s).has_value());
  EXPECT_TRUE(resumed.is_sent());
}

// ---- the receive pass, over scripted receives ----

// Each call hands out the next step, a datagram or an errno; past the end,
// would-block.
struct ScriptedReceive {
  std::vector<std::expected<Bytes, int>> steps;
  std::size_t next = 0;
  int calls = 0;

  std::expected<std::size_t, int> operator()(std::span<std::uint8_t> buffer) {
    ++calls;
    if (next >= steps.size()) return std::unexpected(EAGAIN);
    const std::expected<Bytes, int>& step = steps[next++];
    if (!step) return std::unexpected(step.error());
    std::ranges::copy(*step, buffer.begin());
    return step->size();
  }
};

std::vector<std::expected<Bytes, int>> failures(std::size_t count, int code = EIO) {
  return std::vector<std::expected<Bytes, int>>(count, std::unexpected(code));
}

// A streaming thread's runner without its thread: the test runs its receive
// passes and plays the controller on the other end of its datagram pair.
class PassHarness {
 public:
  PassHarness() {
    int runner_fd = -1;
    std::tie(runner_fd, controller_) = runner_socket_pair();
    auto [tx, rx] = channel<ToThreadMessage>();
    messages_.emplace(std::move(tx));
    runner_.emplace(handle_.to_pass_in(), OwnedFd(runner_fd), std::move(rx), received_,
                    std::make_shared<ControlLoopSignal>(), false);
  }
  ~PassHarness() {
    runner_.reset();
    ::close(controller_);
  }

  void queue(ToThreadMessage m) { ASSERT_TRUE(messages_->send(std::move(m)).has_value()); }
  void receive_pass(ScriptedReceive& script) { runner_->receive_pass(script); }
  int controller() const { return controller_; }
  RxQueue& received() { return *received_; }

 private:
  int controller_ = -1;
  ThreadHandle handle_ = ThreadHandle::create();
  std::optional<Sender<ToThreadMessage>> messages_;
  std::shared_ptr<RxQueue> received_ = std::make_shared<RxQueue>();
  std::optional<StreamRunner> runner_;
};

TEST(StmoReceivePass, ReadsOnPastAnEmptyDatagramAndAFailedReceiveUntilTheSocketWouldBlock) {
  testing::LogCapture capture(log::LogLevel::Warn);
  PassHarness h;
  h.queue(QueuedCommands{command(1), std::nullopt});
  h.queue(QueuedCommands{command(2), std::nullopt});
  ScriptedReceive script{{Bytes{}, std::unexpected(ECONNREFUSED), std::unexpected(EINTR), status_datagram(5, kReady),
                          status_datagram(6, kReady), std::unexpected(EAGAIN), status_datagram(7, kReady)}};
  h.receive_pass(script);

  EXPECT_EQ(script.next, 6u);  // the would-block ended the pass
  std::vector<std::uint32_t> delivered;
  while (auto p = h.received().try_recv()) delivered.push_back(std::get<RobotStatusPacket>(*p).seq);
  EXPECT_EQ(delivered, (std::vector<std::uint32_t>{5, 6}));
  for (std::uint32_t seq : {5u, 6u}) {
    const Bytes m = read_datagram(h.controller(), 0ms);
    ASSERT_EQ(m.size(), 64u);
    EXPECT_EQ(u32_at(m, 8), seq);
    EXPECT_EQ(bytes::load_be<float>(m, 28), static_cast<float>(seq - 4));
  }
  EXPECT_TRUE(read_datagram(h.controller(), 0ms).empty());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Received empty packet",
                                      "Error receiving packet: " + os_error_debug(OsError{ECONNREFUSED})}));
}

TEST(StmoReceivePass, EndsOnlyAfterARunOfFailuresInARow) {
  struct Case {
    std::string_view name;
    std::vector<std::expected<Bytes, int>> steps;
    int calls;
  };
  const auto apart = [] {
    auto steps = failures(kMaxRecvErrorsPerPass - 1);
    steps.push_back(Bytes{});  // a datagram, empty as it is, ends the run
    auto more = failures(kMaxRecvErrorsPerPass - 1);
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
  };
  const std::vector<Case> cases = {
      {"a socket that keeps failing", failures(1000), kMaxRecvErrorsPerPass},
      {"interrupted receives are no failures", failures(1000, EINTR), 1001},
      {"failures apart are read past", apart(), 2 * kMaxRecvErrorsPerPass},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture(log::LogLevel::Off);
    PassHarness h;
    ScriptedReceive script{c.steps};
    h.receive_pass(script);
    EXPECT_EQ(script.calls, c.calls);
  }
}

RobotStatusPacket status_with(std::uint32_t seq) {
  RobotStatusPacket s;
  s.seq = seq;
  return s;
}

// The newest epoll instance of this process: the streaming thread's.
int newest_poller_fd() {
  int newest = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == "anon_inode:[eventpoll]") newest = std::max(newest, std::stoi(entry.path().filename()));
  }
  return newest;
}

// Not run under the thread sanitizer: the poller's descriptor is replaced
// under the waiting thread on purpose.
TEST(StmoThreadEnd, FailedReadinessWaitSendsStopEndsTheLoopWithAnErrorAndRaisesErrored) {
  testing::LogCapture capture(log::LogLevel::Info);
  RunnerHarness h;
  const std::array<std::uint8_t, 8> version{0, 0, 0, 6, 0, 0, 0, 3};
  ASSERT_EQ(::send(h.controller(), version.data(), version.size(), 0), 8);
  auto reply = h.received().recv_timeout(2s);
  ASSERT_TRUE(reply.has_value() && std::holds_alternative<VersionReply>(*reply));

  // The thread's next wait fails: its poller descriptor now names a file.
  const int poller = newest_poller_fd();
  ASSERT_GE(poller, 0);
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::dup2(file, poller), poller);
  ::close(file);
  ASSERT_TRUE(h.handle().wake().has_value());  // ends the wait in progress

  Bytes stop;
  for (auto d = read_datagram(h.controller()); !d.empty(); d = read_datagram(h.controller())) {
    if (u32_at(d, 0) == 2) {
      stop = d;
      break;
    }
  }
  EXPECT_EQ(stop, (Bytes{0, 0, 0, 2, 0, 0, 0, 3}));
  h.stop();
  EXPECT_TRUE(h.errored().get());
  const auto messages = capture.messages();
  const auto has = [&](std::string_view prefix) {
    return std::ranges::any_of(messages, [&](const std::string& m) { return m.starts_with(prefix); });
  };
  EXPECT_TRUE(has("STMO poll error, breaking event loop: Invalid argument (os error 22)"));
  EXPECT_TRUE(has("StreamMotionContext exited"));
  EXPECT_TRUE(has("Stream motion thread error: Io(Os { code: 22"));
}

TEST(StmoRxQueue, FullQueueDropsItsOldestEntry) {
  RxQueue q;
  for (std::uint32_t i = 0; i < RxQueue::kCapacity; ++i) {
    EXPECT_FALSE(q.push(status_with(i)));
  }
  EXPECT_TRUE(q.push(status_with(1000)));
  auto first = q.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<RobotStatusPacket>(*first).seq, 1u);
  std::size_t left = 1;
  std::uint32_t last = 0;
  while (auto p = q.try_recv()) {
    last = std::get<RobotStatusPacket>(*p).seq;
    ++left;
  }
  EXPECT_EQ(left, RxQueue::kCapacity);
  EXPECT_EQ(last, 1000u);
  EXPECT_EQ(q.try_recv().error(), RecvError::Empty);
}

TEST(StmoRunner, FullReceivedQueueDropsTheOldestPacketAndWritesADebugRecord) {
  testing::LogCapture capture(log::LogLevel::Debug);
  RunnerHarness h;
  // Statuses not ready for commands are only queued; nobody drains the queue,
  // so the last one finds it full.
  for (std::uint32_t seq = 0; seq <= RxQueue::kCapacity; ++seq) h.status(seq, 0);
  const auto drop_records = [&] {
    return std::ranges::count_if(capture.records(), [](const std::string& r) {
      return r.ends_with(" DEBUG korvane::stmo::driver] Received-packet queue full: dropped the oldest packet\n");
    });
  };
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (drop_records() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(drop_records(), 1);
  std::vector<std::uint32_t> seqs;
  while (auto p = h.received().try_recv()) seqs.push_back(std::get<RobotStatusPacket>(*p).seq);
  ASSERT_EQ(seqs.size(), RxQueue::kCapacity);
  EXPECT_EQ(seqs.front(), 1u);
  EXPECT_EQ(seqs.back(), RxQueue::kCapacity);
}

// ---- the driver's blocking steps ----

// A UDP socket on 127.0.2.<host>:60015 playing a controller that answers the
// version request and nothing else. Each test has its own address, since
// ctest may run them at the same time.
class FakeController {
 public:
  explicit FakeController(std::uint8_t host) : address_(fmt::format("127.0.2.{}", host)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kControllerPort);
    a.sin_addr.s_addr = htonl(0x7F000200u | host);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        std::array<std::uint8_t, 64> buf{};
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 8 && bytes::load_be<std::uint32_t>(buf, 0) == 6) {
          const std::array<std::uint8_t, 8> reply{0, 0, 0, 6, 0, 0, 0, 3};
          ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
  }
  ~FakeController() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }

  StreamMotionDriver driver() const { return StreamMotionDriver(*IpAddress::parse(address_), false); }

 private:
  std::string address_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(StmoDriver, StartFailsAtOnceWhenTheThreadHasEnded) {
  FakeController controller(200);
  auto driver = controller.driver();
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  driver.connection()->thread.request_stop();
  while (driver.is_connected()) std::this_thread::sleep_for(1ms);
  const auto t = std::chrono::steady_clock::now();
  auto r = driver.start(std::chrono::seconds(30), 30.0, blocking_waiter);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StreamMotionError::NotConnected>());
  EXPECT_LT(std::chrono::steady_clock::now() - t, 10s);
  auto limits = driver.fetch_movement_limits(0, blocking_waiter);
  EXPECT_TRUE(!limits && limits.error().is<StreamMotionError::NotConnected>());
}

TEST(StmoDriver, LimitFetchGivesUpAtItsDeadline) {
  FakeController controller(201);
  auto driver = controller.driver();
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  ASSERT_TRUE(driver.start(2s, 2.0, blocking_waiter).has_value());
  auto r = driver.fetch_movement_limits(0, blocking_waiter, 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StreamMotionError::Timeout>());
  auto too_many = driver.fetch_movement_limits(4, blocking_waiter, 100ms);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().text(), "Joint data len is too small: 9");
}

TEST(StmoSocket, PortChoiceSkipsAFamilyTheMachineLacks) {
  const std::uint16_t p = choose_local_port(LocalFamilies{.ipv4 = true, .ipv6 = false});
  EXPECT_GE(p, kFirstLocalPort);
  EXPECT_LE(p, kLastLocalPort);
}

TEST(StmoSocket, AddressesParseAndPrint) {
  EXPECT_EQ(IpAddress::parse("192.0.2.10")->text(), "192.0.2.10");
  EXPECT_EQ(IpAddress::parse("2001:0db8:0:0:0:0:0:1")->text(), "2001:db8::1");
  EXPECT_FALSE(IpAddress::parse("robot").has_value());
  EXPECT_FALSE(IpAddress::from_packed(std::vector<std::uint8_t>(3)).has_value());
}

}  // namespace
}  // namespace korvane::stmo
