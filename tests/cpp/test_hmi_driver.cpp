// The HMI driver and its connection thread against a small in-process
// controller on a loopback TCP socket: the handshake, frame reassembly,
// matching by key, and how every request ends when the connection does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connected_socket.hpp"
#include "hmi/driver.hpp"
#include "log_capture.hpp"
#include "thread_ids.hpp"

namespace korvane::hmi {

// What these tests reach inside a driver: a record put in place as connect
// puts one.
struct HmiDriverTestPeer {
  static void adopt_connection(HmiDriver& driver, HmiConnection connection) { driver.conn_.emplace(std::move(connection)); }
};

}  // namespace korvane::hmi

namespace {

using namespace korvane;
using namespace korvane::hmi;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Blocks the calling thread in one piece (the tests need no signal checks).
constexpr auto plain = [](std::optional<Duration> limit, auto&& step) {
  return step(limit.value_or(kNoLimit));
};

// One accepted connection. `on_frame` gets every received frame and returns
// the bytes to send back (possibly none); the handshake is answered unless
// `answer_handshake` is false.
class FakeController {
 public:
  using OnFrame = std::function<Bytes(const Message&)>;

  explicit FakeController(const char* ip, OnFrame on_frame = {}, bool handshake = true)
      : on_frame_(std::move(on_frame)), handshake_(handshake) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kHmiPort);
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
    EXPECT_EQ(::listen(listen_fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeController() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    closing_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    close_peer();
    thread_.join();
    ::close(listen_fd_);
  }

  void close_peer() {
    std::lock_guard lock(mutex_);
    if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
  }
  void send_raw(const Bytes& b) {
    std::lock_guard lock(mutex_);
    if (peer_ >= 0) (void)::send(peer_, b.data(), b.size(), MSG_NOSIGNAL);
  }
  std::vector<Message> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // When the driver stops sending, this end stays open (until the fake goes)
  // instead of closing, so the driver's reads see nothing of it.
  void keep_open_after_eof() { keep_open_after_eof_ = true; }

  static Bytes reply(std::uint16_t seq, Bytes data = {}) {
    InlineResponse body;
    std::copy(data.begin(), data.end(), body.data.begin());
    return answer(seq, MsgTyp::InlineResponse, body);
  }
  // The controller's refusal of the request with `seq`.
  static Bytes refusal(std::uint16_t seq, std::uint8_t major, std::uint8_t minor) {
    return answer(seq, MsgTyp::Refusal, Refusal{major, minor, {}});
  }

 private:
  static Bytes answer(std::uint16_t seq, MsgTyp type, MessageBody body) {
    Message m;
    m.header.packet_type = 3;
    m.header.seq = seq;
    m.header.seq_again = static_cast<std::uint8_t>(seq);
    m.header.msg_type = type;
    m.body = std::move(body);
    return encode(m).value();
  }

  void serve() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      peer_ = fd;
    }
    Bytes buf;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n == 0 && keep_open_after_eof_) {
        std::unique_lock lock(mutex_);
        closing_cv_.wait(lock, [this] { return closing_; });
      }
      if (n <= 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
      while (buf.size() >= kFrameSize) {
        const std::size_t len = frame_length(decode_header(buf));
        if (buf.size() < len) break;
        auto m = decode(std::span(buf).first(len));
        buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
        if (!m) continue;
        {
          std::lock_guard lock(mutex_);
          received_.push_back(*m);
        }
        Bytes out;
        if (handshake_ && m->header.msg_type == MsgTyp::Init) {
          out = encode(init_reply()).value();
        } else if (handshake_ && m->header.seq == 1 && m->header.packet_type == 8) {
          out = reply(1);
        } else if (on_frame_) {
          out = on_frame_(*m);
        } else {
          out = reply(m->header.seq);
        }
        if (!out.empty()) send_raw(out);
      }
    }
    std::lock_guard lock(mutex_);
    ::close(fd);
    peer_ = -1;
  }

  OnFrame on_frame_;
  bool handshake_;
  std::atomic<bool> keep_open_after_eof_{false};
  int listen_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable closing_cv_;
  bool closing_ = false;
  int peer_ = -1;
  std::vector<Message> received_;
  std::thread thread_;
};

// Answers the handshake's "CLRASG" and nothing after it.
Bytes silent_after_connect(const Message& m) {
  if (m.header.seq == 1) return FakeController::reply(1);
  return {};
}

IpAddress addr(const char* ip) { return IpAddress::parse(ip).value(); }

// Waits until `done()` holds, for at most five seconds; whether it did.
template <class Done>
bool within_5s(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HmiDriver, HandshakeThenReadsCarryTheirSequenceNumbers) {
  FakeController fake("127.0.3.201", [](const Message& m) { return FakeController::reply(m.header.seq, {0xA5}); });
  HmiDriver driver(addr("127.0.3.201"));
  ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
  EXPECT_TRUE(driver.is_connected());
  EXPECT_EQ(driver.peek_seq(), 2);
  auto read = driver.read_port(DataPortVariants::RobotInput, 13, 1);
  ASSERT_TRUE(read.has_value());
  auto reply = HmiHandleGeneric(read->cell).wait_timeout(2s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(caster_singular_bit(*reply, read->start, read->count).value(), true);  // bit 5 of 0xA5
  const auto got = fake.received();
  ASSERT_EQ(got.size(), 4u);  // INIT, second INIT, CLRASG, the read
  EXPECT_EQ(Bytes(got[2].payload().begin(), got[2].payload().end()), (Bytes{'C', 'L', 'R', 'A', 'S', 'G'}));
  EXPECT_EQ(got[2].header.seq, 1);
  const auto& body = std::get<InlineRequest>(got[3].body);
  EXPECT_EQ(got[3].header.seq, 2);
  EXPECT_EQ(body.offset, 5008);
  EXPECT_EQ(body.count, 1);
  EXPECT_EQ(body.segment, SegmentSelector::BitInputs);
  ASSERT_TRUE(driver.disconnect(plain).has_value());
  EXPECT_FALSE(driver.is_connected());
  EXPECT_TRUE(driver.disconnect(plain).error().is<HmiError::NotConnected>());
}

TEST(HmiDriver, FramesSplitAndCoalescedAreReassembled) {
  FakeController fake("127.0.3.202", silent_after_connect);
  HmiDriver driver(addr("127.0.3.202"));
  ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
  auto a = driver.read_array(1, 1);
  auto b = driver.read_array(2, 1);
  ASSERT_TRUE(a && b);
  while (fake.received().size() < 5) std::this_thread::sleep_for(1ms);
  Bytes both = FakeController::reply(2, {1, 0});
  const Bytes second = FakeController::reply(3, {2, 0});
  both.insert(both.end(), second.begin(), second.end());
  // 10, 40, then the rest of the first frame with the whole second one.
  fake.send_raw(Bytes(both.begin(), both.begin() + 10));
  std::this_thread::sleep_for(20ms);
  fake.send_raw(Bytes(both.begin() + 10, both.begin() + 50));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(a->cell()->is_set());
  fake.send_raw(Bytes(both.begin() + 50, both.end()));
  EXPECT_EQ(a->wait_timeout(2s).value(), std::vector<std::int16_t>{1});
  EXPECT_EQ(b->wait_timeout(2s).value(), std::vector<std::int16_t>{2});
}

TEST(HmiDriver, DisconnectFailsQueuedAndPendingRequests) {
  korvane::testing::LogCapture capture(log::LogLevel::Warn);
  FakeController fake("127.0.3.203", silent_after_connect);
  HmiDriver driver(addr("127.0.3.203"));
  ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
  std::vector<HmiHandle<std::vector<std::int16_t>>> handles;
  for (std::uint16_t i = 1; i <= 4; ++i) handles.push_back(driver.read_array(i, 1).value());
  ASSERT_TRUE(driver.disconnect(plain).has_value());
  for (const auto& h : handles) {
    auto r = h.wait_timeout(2s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Not connected");
  }
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"HMI runner failing 4 pending requests: Not connected"});
}

TEST(HmiDriver, PeerCloseFailsEveryRequestAndRaisesErrored) {
  korvane::testing::LogCapture capture(log::LogLevel::Error);
  FakeController fake("127.0.3.204", silent_after_connect);
  HmiDriver driver(addr("127.0.3.204"));
  ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
  auto h = driver.read_array(1, 1).value();
  while (fake.received().size() < 4) std::this_thread::sleep_for(1ms);
  fake.close_peer();
  auto r = h.wait_timeout(5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Not connected");
  while (driver.is_connected()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(driver.has_connection_errored());
  const auto messages = capture.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "HMI TCP read returned 0, connection lost");
  EXPECT_EQ(messages[1], "HMI runner terminated with error: Not connected");
  auto late = driver.read_array(1, 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "Not connected");
}

TEST(HmiDriver, UndecodableFrameEndsTheConnectionWithAnEncodingError) {
  FakeController fake("127.0.3.205", [](const Message& m) {
    Bytes b = FakeController::reply(m.header.seq);
    b[31] = 0x17;
    return b;
  });
  HmiDriver driver(addr("127.0.3.205"));
  auto r = driver.connect(1s, std::nullopt, plain);
  ASSERT_FALSE(r.has_value());
  const auto& e = std::get<HmiError>(r.error());
  EXPECT_TRUE(e.is<HmiError::Encoding>()) << e.text();
  EXPECT_NE(e.text().find("0x17"), std::string::npos) << e.text();
  EXPECT_FALSE(driver.has_connection());  // the failed handshake left no record
}

TEST(HmiDriver, ARefusedHandshakeFrameFailsConnectWithTheRefusal) {
  // The frame refused, in the order sent: INIT, the second INIT, "CLRASG".
  const char* const ips[] = {"127.0.25.1", "127.0.25.2", "127.0.25.3"};
  for (int refused = 0; refused < 3; ++refused) {
    SCOPED_TRACE(refused);
    FakeController fake(
        ips[refused],
        [refused, n = 0](const Message& m) mutable {
          const int step = n++;
          if (step == refused) return FakeController::refusal(m.header.seq, 0x05, 0x03);
          return step == 0 ? encode(init_reply()).value() : FakeController::reply(m.header.seq);
        },
        false);
    HmiDriver driver(addr(ips[refused]));
    auto r = driver.connect(1s, std::nullopt, plain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(std::get<HmiError>(r.error()), HmiError(HmiError::Refused{0x05, 0x03}));
    EXPECT_FALSE(driver.has_connection());
  }
}

TEST(HmiDriver, AtMost255RequestsAreInFlightAndTheRestWaitForAReply) {
  // Answers the handshake's "CLRASG" (key 1) and nothing after it, not even
  // a later request with key 1.
  std::atomic<bool> connected{false};
  FakeController fake("127.0.3.206", [&](const Message& m) {
    return m.header.seq == 1 && !connected.exchange(true) ? FakeController::reply(1) : Bytes{};
  });
  HmiDriver driver(addr("127.0.3.206"));
  ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
  constexpr std::size_t kReads = 300;
  constexpr std::size_t kHandshake = 3;
  std::vector<HmiHandle<std::vector<std::int16_t>>> handles;
  for (std::size_t i = 0; i < kReads; ++i) handles.push_back(driver.read_array(1, 1).value());
  ASSERT_TRUE(within_5s([&] { return fake.received().size() == kHandshake + kMaxInFlight; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.received().size(), kHandshake + kMaxInFlight);
  // Nothing was displaced for lack of keys.
  for (const auto& h : handles) EXPECT_FALSE(h.cell()->is_set());
  // Each reply frees a key, and one more request goes out with it; request i
  // carries key 2 + i and is answered, once it is out, with the value i.
  for (std::size_t i = 0; i < kReads; ++i) {
    ASSERT_TRUE(within_5s([&] { return fake.received().size() >= kHandshake + i + 1; })) << i;
    EXPECT_LE(fake.received().size(), kHandshake + i + kMaxInFlight) << i;
    fake.send_raw(FakeController::reply(static_cast<std::uint16_t>((2 + i) % 256),
                                        {static_cast<std::uint8_t>(i % 256), 0}));
  }
  for (std::size_t i = 0; i < kReads; ++i) {
    EXPECT_EQ(handles[i].wait_timeout(2s).value(), std::vector<std::int16_t>{static_cast<std::int16_t>(i % 256)})
        << i;
  }
}

TEST(HmiDriver, AKeyTheControllerLeftUnansweredFailsItsRequestWhenItComesRoundAgain) {
  // Everything but key 2 is answered: the first read's reply never comes,
  // while the 255 after it are answered, and the 257th takes key 2 again.
  FakeController fake("127.0.3.215", [](const Message& m) {
    return m.header.seq == 2 ? Bytes{} : FakeController::reply(m.header.seq, {1, 0});
  });
  HmiDriver driver(addr("127.0.3.215"));
  ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
  std::vector<HmiHandle<std::vector<std::int16_t>>> handles;
  for (int i = 0; i < 257; ++i) handles.push_back(driver.read_array(1, 1).value());
  auto first = handles.front().wait_timeout(5s);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "Unexpected Sequence Number: 2");
  for (std::size_t i = 1; i < 256; ++i) EXPECT_EQ(handles[i].wait_timeout(2s).value(), std::vector<std::int16_t>{1});
  fake.send_raw(FakeController::reply(2, {7, 0}));  // the displaced request's late reply
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handles.back().cell()->is_set());
  fake.send_raw(FakeController::reply(2, {9, 0}));
  EXPECT_EQ(handles.back().wait_timeout(2s).value(), std::vector<std::int16_t>{9});
}

TEST(HmiDriver, ReleaseWithoutDisconnectIsBoundedAndFailsWhatIsLeft) {
  FakeController fake("127.0.3.207", silent_after_connect);
  std::optional<HmiHandle<std::vector<std::int16_t>>> h;
  const auto start = std::chrono::steady_clock::now();
  {
    HmiDriver driver(addr("127.0.3.207"), 200ms);
    ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
    h = driver.read_array(1, 1).value();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto r = h->wait_timeout(0s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Not connected");
}

TEST(HmiDriver, HandshakeFailuresClearTheConnectionRecord) {
  {
    // Refused: nothing listens there.
    HmiDriver driver(addr("127.0.3.208"));
    auto r = driver.connect(1s, std::nullopt, plain);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(driver.has_connection());
  }
  {
    // An INIT reply of another operation type: the ACK error, and no record.
    korvane::testing::LogCapture capture(log::LogLevel::Error);
    FakeController fake(
        "127.0.3.209",
        [](const Message&) {
          Message m = init_reply();
          m.header.op1 = OperationType{2};
          return encode(m).value();
        },
        false);
    HmiDriver driver(addr("127.0.3.209"));
    auto r = driver.connect(1s, std::nullopt, plain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(std::get<HmiError>(r.error()).text(), "Other Error: Failed to receive ACK for INIT");
    EXPECT_EQ(capture.messages().at(0), "Failed to connect HmiDriver to 127.0.3.209: did not receive expected ACKs");
    EXPECT_FALSE(driver.has_connection());
    EXPECT_FALSE(driver.is_connected());
  }
  {
    // Silence: the handshake times out.
    FakeController fake("127.0.3.211", [](const Message&) { return Bytes{}; }, false);
    HmiDriver driver(addr("127.0.3.211"));
    auto r = driver.connect(100ms, std::nullopt, plain);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::get<HmiError>(r.error()).is<HmiError::Timeout>());
    EXPECT_FALSE(driver.has_connection());
  }
}

TEST(HmiDriver, SignalsToTheRunnerDoNotEndTheConnection) {
  // A handler without SA_RESTART: every blocking call the signal lands in
  // returns EINTR.
  struct sigaction action {}, previous{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  FakeController fake("127.0.3.212", [](const Message& m) { return FakeController::reply(m.header.seq, {3, 0}); });
  HmiDriver driver(addr("127.0.3.212"));
  ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
  const auto runners = korvane::testing::threads_named("fanuc-hmi-runner");
  ASSERT_EQ(runners.size(), 1u);
  for (int i = 0; i < 100; ++i) {
    syscall(SYS_tgkill, getpid(), runners[0], SIGUSR1);
    // A wait with a request ready returns it rather than EINTR: some signals
    // are given time to land in the idle wait first, the rest meet the request.
    if (i % 4 == 0) std::this_thread::sleep_for(1ms);
    auto h = driver.read_array(1, 1);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->wait_timeout(5s), std::vector<std::int16_t>{3}) << i;
  }
  EXPECT_TRUE(driver.is_connected());
  EXPECT_FALSE(driver.has_connection_errored());
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(HmiDriver, AFailedWriteEndsTheConnectionAndFailsEveryRequest) {
  korvane::testing::LogCapture capture(log::LogLevel::Error);
  FakeController fake("127.0.3.213", silent_after_connect);
  fake.keep_open_after_eof();
  HmiDriver driver(addr("127.0.3.213"));
  ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
  auto sent = driver.read_array(1, 1).value();
  ASSERT_TRUE(within_5s([&] { return fake.received().size() == 4; }));  // on the wire, awaiting its reply

  // Watches the connection go, without pausing between looks: whoever sees
  // it gone must see it failed too.
  std::atomic<bool> gone_errored{false};
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (driver.is_connected() && std::chrono::steady_clock::now() < deadline) {
    }
    gone_errored = !driver.is_connected() && driver.has_connection_errored();
  });
  // The driver's side stops sending: its next write fails (EPIPE), while the
  // controller keeps its end open, so nothing shows on the read side.
  const int fd = korvane::testing::socket_connected_to("127.0.3.213", kHmiPort);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  // The runner stays a while past its last words, as behind a slow standard
  // error: no request may end before the connection is marked gone.
  capture.hold_at("HMI runner terminated with error", 300ms);
  // A burst: the first write fails, those queued behind it fail with it, and
  // any asked for once the connection has gone is refused. The one on the
  // wire before the break is waited for last.
  std::vector<HmiHandle<std::vector<std::int16_t>>> handles;
  for (int i = 0; i < 16; ++i) {
    auto h = driver.read_array(1, 1);
    if (h) {
      handles.push_back(*h);
    } else {
      EXPECT_TRUE(h.error().is<HmiError::NotConnected>()) << h.error().text();
    }
  }
  ASSERT_GE(handles.size(), 1u);
  handles.push_back(sent);
  for (const auto& h : handles) {
    auto r = h.wait_timeout(5s);
    // A caller whose request failed finds the connection gone, and failed.
    EXPECT_FALSE(driver.is_connected());
    EXPECT_TRUE(driver.has_connection_errored());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "I/O Error: Broken pipe (os error 32)");
  }
  watcher.join();
  EXPECT_TRUE(gone_errored);
  const auto messages = capture.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "HMI TCP write error: Broken pipe (os error 32)");
  EXPECT_EQ(messages[1], "HMI runner terminated with error: I/O Error: Broken pipe (os error 32)");
  EXPECT_TRUE(driver.read_array(1, 1).error().is<HmiError::NotConnected>());
}

// A reply that reached the socket before a write failed still reaches its
// request: the controller carried that request out, and a caller told it
// failed might repeat it. The refused request fails as before.
TEST(HmiDriver, AReplyAlreadyReceivedOutlivesAFailedWrite) {
  korvane::testing::LogCapture capture(log::LogLevel::Error);
  FakeController fake("127.0.3.214", silent_after_connect);
  fake.keep_open_after_eof();
  HmiDriver driver(addr("127.0.3.214"));
  ASSERT_TRUE(driver.connect(1s, std::nullopt, plain).has_value());
  auto answered = driver.read_array(1, 1).value();
  ASSERT_TRUE(within_5s([&] { return fake.received().size() == 4; }));
  const std::uint16_t seq = fake.received().back().header.seq;
  const int fd = korvane::testing::socket_connected_to("127.0.3.214", kHmiPort);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);

  // The runner stays just past the failed write until the reply to the
  // first request waits in its socket.
  capture.hold_at("HMI TCP write error", 5s);
  auto refused = driver.read_array(1, 1).value();
  ASSERT_TRUE(capture.wait_held(5s));
  fake.send_raw(FakeController::reply(seq, {7, 0}));
  ASSERT_TRUE(within_5s([&] {
    int unread = 0;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
  }));
  capture.release();

  auto reply = answered.wait_timeout(5s);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(*reply, std::vector<std::int16_t>{7});
  auto r = refused.wait_timeout(5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "I/O Error: Broken pipe (os error 32)");
  EXPECT_FALSE(driver.is_connected());
  EXPECT_TRUE(driver.has_connection_errored());
}

// A send whose running check passed just before the thread ended finds its
// queue closed. That window is too short to hit on purpose, so the record is
// put in that state: the request fails as on a lost connection.
TEST(HmiDriver, AClosedQueueIsALostConnection) {
  HmiDriver driver(addr("127.0.3.210"));
  auto [tx, rx] = channel<RunnerMessage>();
  { auto gone = std::move(rx); }
  HmiDriverTestPeer::adopt_connection(
      driver, HmiConnection{ThreadHandle::create(), std::move(tx), ErroredFlag(false),
                            std::make_shared<std::atomic<bool>>(false)});
  auto r = driver.read_array(1, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<HmiError::NotConnected>()) << r.error().text();
}

TEST(HmiDriver, RequestsWithoutAConnection) {
  HmiDriver driver(addr("127.0.3.210"));
  auto r = driver.read_array(1, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<HmiError::NotConnected>());
  EXPECT_EQ(driver.peek_seq(), 1);  // the number was taken all the same
  EXPECT_TRUE(driver.read_port(DataPortVariants::DigitalOutput, 0, 1).error().is<HmiError::ZeroIndex>());
  EXPECT_EQ(driver.peek_seq(), 1);
  EXPECT_TRUE(driver.read_port(DataPortVariants::WireStickInput, 65535, 1).error().is<HmiError::InvalidIntSize>());
}

}  // namespace
