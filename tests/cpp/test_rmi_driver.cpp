// The RMI driver's core: framing, configuration, numbering, and the driver
// and its connection thread against a fake controller over loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "connected_socket.hpp"
#include "log_capture.hpp"
#include "rmi/driver.hpp"
#include "rmi/framing.hpp"
#include "rmi_fake_controller.hpp"
#include "thread_ids.hpp"

namespace korvane::rmi {

// What these tests reach inside a driver: a record put in place as connect
// puts one, and the numbering.
struct RmiDriverTestPeer {
  // Puts the record straight into the slot that connect fills, without starting any runner thread.
  static void adopt_connection(RmiDriver& driver, RmiConnection connection) {
    driver.connection_.emplace(std::move(connection));
  }
  // Takes the same submit_ lock that numbering uses when sending, so the counter is never read
  // halfway through a send.
  static std::uint32_t sequence_counter(const RmiDriver& driver) {
    std::lock_guard lock(driver.submit_);
    return driver.sequence_;
  }
  // Sets the counter under the same lock. The tests use it to start numbering just below the wrap.
  static void set_sequence_counter(RmiDriver& driver, std::uint32_t value) {
    std::lock_guard lock(driver.submit_);
    driver.sequence_ = value;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeRmiController;
using testing::LogCapture;
using testing::threads_named;

// ---- framing ----

TEST(RmiFraming, WriterFramesCompactJsonWithCrLf) {
  // The writer turns JSON into a compact line ending in CR LF. The connect object is 31 bytes, and
  // CR LF makes it 33.
  auto line = rmi_string_writer(connect_json());
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "{\"Communication\":\"FRC_Connect\"}\r\n");
  EXPECT_EQ(line->size(), 33u);
  // Keys keep the order they were added in, so "b" comes before "a", and NaN is written as null.
  json::Value ordered = json::Value::object();
  ordered.add("b", json::Value::from_u64(1));
  ordered.add("a", json::Value::from_f64(std::nan("")));
  EXPECT_EQ(*rmi_string_writer(std::move(ordered)), "{\"b\":1,\"a\":null}\r\n");
  // An empty object still gets its CR LF.
  EXPECT_EQ(*rmi_string_writer(json::Value::object()), "{}\r\n");
}

// Each case gives the raw bytes, the reader's display form, and its debug form. The debug form
// shows None, Single or Multiple depending on how many non-empty lines were found.
TEST(RmiFraming, ReaderSplitsAtCrLfOnly) {
  struct Case {
    std::string bytes;
    std::string display;
    std::string debug;
  };
  // Only CR LF splits the bytes. A lone "\n" stays inside the line, empty pieces are dropped, and
  // whitespace that is not a line break is kept.
  const Case cases[] = {
      {"", "<empty>", "None"},
      {"\r\n", "<empty>", "None"},
      {"a", "a", "Single(\"a\")"},
      {"a\r\n", "a", "Single(\"a\")"},
      {"a\r\nb", "[\"a\", \"b\"]", "Multiple([\"a\", \"b\"])"},
      {"a\nb", "a\nb", "Single(\"a\\nb\")"},
      {"\r\n\r\nx\r\n\r\n", "x", "Single(\"x\")"},
      {"  ", "  ", "Single(\"  \")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Every case here must read without error. Only the byte string after the loop fails.
    auto r = rmi_string_reader(c.bytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->display(), c.display);
    EXPECT_EQ(r->debug(), c.debug);
  }
  // The bytes end with a cut multi-byte UTF-8 sequence after a whole line. The whole read fails
  // with StringParse, rather than returning just "ok".
  auto cut = rmi_string_reader("ok\r\n\xc3");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is<RmiError::StringParse>());
}

TEST(RmiFraming, AssemblerKeepsTheTailAcrossReads) {
  // The assembler is limited to 16 bytes of pending line.
  LineAssembler a(16);
  std::vector<std::string> lines;
  // Returning true asks the assembler to go on with the rest of the read.
  auto collect = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  // A line split inside its CR LF, several lines in one read, empty pieces.
  a.feed("{\"a\":1}\r", collect);
  EXPECT_TRUE(lines.empty());
  // The "\n" completes the first line, the empty line after it is skipped, and `{"b"` waits for
  // more bytes.
  a.feed("\n\r\n{\"b\"", collect);
  a.feed(":2}\r\nc", collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  // The bytes after the last CR LF stay pending, not yet handed on.
  EXPECT_EQ(a.tail(), "c");
  // An endless line is dropped up to its end; what follows is whole again.
  lines.clear();
  // The pending "c" plus 24 x's go past the 16-byte limit. The feed returns a count above the
  // limit, and the line is discarded.
  EXPECT_GT(a.feed("xxxxxxxxxxxxxxxxxxxxxxxx", collect), 16u);
  // The "yyy" still belongs to the discarded line, up to its CR LF. Only "ok" comes through.
  a.feed("yyy\r\nok\r\n", collect);
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
  // on_line returning false drops the rest of that read only.
  lines.clear();
  // After "1" the callback returns false, so "2" is dropped from this same read.
  a.feed("1\r\n2\r\n", [&](std::string_view l) {
    lines.emplace_back(l);
    return false;
  });
  // The next read is handled in full again.
  a.feed("3\r\n", collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "3"}));
}

TEST(RmiFraming, BlankLines) {
  // Plain spaces and tabs count as blank.
  EXPECT_TRUE(is_blank_line("  \t"));
  EXPECT_TRUE(is_blank_line("\xc2\xa0\xe3\x80\x80"));  // no-break space, ideographic space
  // A single printable character anywhere makes the line not blank.
  EXPECT_FALSE(is_blank_line(" x "));
}

// ---- configuration and numbering ----

TEST(RmiDriverConfig, RefusalsInOrder) {
  // Every case below uses this one parsed address.
  const IpAddress a = *IpAddress::parse("127.0.1.1");
  struct Case {
    std::uint8_t buffer_cnt;
    double timeout;
    const char* text;
  };
  // The first case is bad in both fields but reports buffer_cnt, so buffer_cnt is checked first.
  // NaN and the tiny but positive 1e-10 get the same timeout text as zero and negative values.
  const Case cases[] = {
      {0, -1.0, "Rmi packet structure error: buffer_cnt must be at least 1"},
      {8, 0.0, "Rmi packet structure error: timeout_secs must be positive"},
      {8, -1.0, "Rmi packet structure error: timeout_secs must be positive"},
      {8, std::nan(""), "Rmi packet structure error: timeout_secs must be positive"},
      {8, 1e-10, "Rmi packet structure error: timeout_secs must be positive"},
  };
  for (const Case& c : cases) {
    // The address comes first and the two checked values last.
    auto r = RmiDriverConfig::create(a, 7, {}, c.buffer_cnt, c.timeout);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
  auto ok = RmiDriverConfig::create(a, 7, {}, 8, 1.5);
  ASSERT_TRUE(ok.has_value());
  // A valid config hands back exactly the timeout it was given.
  EXPECT_EQ(ok->timeout_secs(), 1.5);
  // Setting buffer_cnt to 0 on a built config is refused as well, and the old value 8 stays.
  EXPECT_FALSE(ok->set_buffer_cnt(0).has_value());
  EXPECT_EQ(ok->buffer_cnt, 8);
  // The octet 256 is out of range. The error wraps the parser's own text.
  auto bad = ok->set_address("1.2.3.256");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "Rmi packet structure error: Invalid IP address: invalid IP address syntax");
  // An IPv6 address is accepted, and its text form comes back as given.
  ASSERT_TRUE(ok->set_address("::1").has_value());
  EXPECT_EQ(ok->address.text(), "::1");
}

TEST(RmiSequence, WrapsToOneNeverZero) {
  // Numbering skips 0. From 0 the next id is 1, and from the u32 maximum 4294967295 it wraps to 1,
  // not 0.
  EXPECT_EQ(next_sequence_id(0), 1u);
  EXPECT_EQ(next_sequence_id(1), 2u);
  EXPECT_EQ(next_sequence_id(4294967294u), 4294967295u);
  EXPECT_EQ(next_sequence_id(4294967295u), 1u);
}

TEST(RmiHandle, TypedHandleAcceptsOnlyItsOwnReply) {
  // The helper makes a request for FRC_Reset, stores an outcome through its writer, and hands back
  // the handle typed for reset replies.
  auto stored = [](rmi_handle::ResponseOrError outcome) {
    NewRequest r = new_request("FRC_Reset");
    r.writer.store(std::move(outcome));
    return RmiHandle<FrcResetResponse>(r.handle);
  };
  // The outcome is already stored, so a zero wait returns at once.
  EXPECT_TRUE(stored(ResponsePacket(CommandResponse(FrcResetResponse{}))).wait_timeout(0s).has_value());
  // The handle refuses a stored reply of another type with the type-mismatch text.
  auto other = stored(ResponsePacket(CommandResponse(FrcAbortResponse{}))).wait_timeout(0s);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "Packet type does not match expected type");
  // A stored TypeMismatch outcome comes back as the PacketTypeMismatch error.
  auto mismatch = stored(rmi_handle::TypeMismatch{}).wait_timeout(0s);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().is<RmiError::PacketTypeMismatch>());
  // Released unanswered: Disconnected, not a wait without end.
  RmiHandleGeneric orphan = new_request("FRC_Reset").handle;
  auto gone = orphan.wait_timeout(kNoLimit);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is<RmiError::Disconnected>());
  // The handle still carries its timestamp after ending this way.
  EXPECT_TRUE(orphan.timestamp().has_value());
}

// ---- the driver and its runner (threaded: also under the thread sanitizer) ----

// Each test binds its own address: ctest runs them in parallel.
RmiDriverConfig config_for(const std::string& host, std::uint8_t buffer_cnt = 8) {
  // Uses a timeout of 2.0 s and the same 7 and {} as the configuration test.
  return *RmiDriverConfig::create(*IpAddress::parse(host), 7, {}, buffer_cnt, 2.0);
}

// Connection packets and commands are not numbered. Only the WaitTime instruction gets a
// SequenceID.
SendPacket connect_packet() { return SendPacket(Communication(FrcConnect{})); }
SendPacket reset_packet() { return SendPacket(Command(FrcReset{})); }

// A finite time of 0.25 makes a valid, numbered instruction.
SendPacket wait_time() {
  FrcWaitTime w;
  w.time = 0.25f;
  return SendPacket(Instruction(w));
}

// Four threads send 50 instructions each through a window of 3.
TEST(RmiDriver, ConcurrentSendersAreAllAnsweredWithinTheWindow) {
  FakeRmiController fake("127.0.1.200");
  RmiDriver driver(config_for(fake.host(), 3));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  constexpr int kThreads = 4, kEach = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread waits for its reply before sending the next one, so at most four are
        // outstanding at once. At least one thread must wait for the window.
        auto h = driver.send_generic(wait_time());
        ASSERT_TRUE(h.has_value());
        auto r = h->wait_timeout(5s);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        answered += 1;
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  // The fake never saw more unanswered instructions than buffer_cnt.
  EXPECT_LE(fake.max_outstanding(), 3u);
  EXPECT_TRUE(driver.disconnect(blocking_waiter).has_value());
}

// The SequenceID of each instruction line, in wire order.
std::vector<std::uint64_t> wire_ids(const std::vector<std::string>& lines) {
  // Finds the key `"SequenceID":`, which is 13 characters long. stoull reads the digits after it
  // and stops at the following comma or brace. Lines without the key, such as commands and
  // connection packets, add nothing.
  std::vector<std::uint64_t> ids;
  for (const auto& line : lines) {
    const auto at = line.find("\"SequenceID\":");
    if (at != std::string::npos) ids.push_back(std::stoull(line.substr(at + 13)));
  }
  return ids;
}

TEST(RmiDriver, ConcurrentCommandsAndInstructionsAnsweredOutOfOrderEachGetTheirOwnReply) {
  // The fake is set to answer instructions late, so replies come back out of send order.
  FakeRmiController fake("127.0.1.209");
  fake.instructions_late(true);
  RmiDriver driver(config_for(fake.host(), 4));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  // Even-numbered threads send 20 resets each. Odd-numbered threads send 20 bursts of 3
  // instructions each, which makes 2 × 20 × 3 = 120 instruction ids.
  constexpr int kThreads = 4, kRounds = 20, kBurst = 3;
  std::mutex ids_mutex;
  std::vector<std::uint32_t> ids;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          // A command goes out and is answered while instructions wait.
          auto r = driver.send_generic(reset_packet())->wait_timeout(5s);
          ASSERT_TRUE(r.has_value()) << r.error().text();
          ASSERT_EQ(r->packet_name(), "FRC_Reset");
          continue;
        }
        std::vector<RmiHandleGeneric> burst;
        // All three handles are taken before any wait, so several instructions are outstanding at
        // once.
        for (int k = 0; k < kBurst; ++k) burst.push_back(*driver.send_generic(wait_time()));
        for (const auto& h : burst) {
          auto r = h.wait_timeout(5s);
          ASSERT_TRUE(r.has_value()) << r.error().text();
          const auto& reply = std::get<InstructionResponse>(r->value);
          std::lock_guard lock(ids_mutex);
          ids.push_back(reply.sequence_id());
        }
      }
    });
  for (auto& s : senders) s.join();
  // After sorting, the ids must be exactly 1 to 120. A duplicate would mean that two requests
  // received the same reply.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), std::size_t{kThreads / 2 * kRounds * kBurst});
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1) << "a reply reached another request";
  EXPECT_TRUE(driver.disconnect(blocking_waiter).has_value());
}

TEST(RmiDriver, ConcurrentInstructionsReachTheWireNumberedInOrder) {
  FakeRmiController fake("127.0.1.206");
  // The window of 8 lets several threads' instructions be in flight together.
  RmiDriver driver(config_for(fake.host(), 8));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Commands and connection packets in between take no id.
        auto h = driver.send_generic((i + t) % 3 == 0 ? connect_packet() : wait_time());
        ASSERT_TRUE(h.has_value());
        ASSERT_TRUE(h->wait_timeout(5s).has_value());
      }
    });
  for (auto& s : senders) s.join();
  // Waits for all 200 lines. The ids of the instruction lines must read 1, 2, 3 and so on in wire
  // order, so the number is taken in the same step as the write.
  const auto ids = wire_ids(fake.wait_lines(kThreads * kEach));
  ASSERT_FALSE(ids.empty());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i + 1) << "gap or disorder at " << i;
  // The counter ends at the last id handed out, which is the number of instructions.
  EXPECT_EQ(RmiDriverTestPeer::sequence_counter(driver), ids.size());
}

TEST(RmiDriver, SequenceIdsWrapToOneAndConnectStartsAgain) {
  FakeRmiController fake("127.0.1.207");
  RmiDriver driver(config_for(fake.host()));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  // With the counter at 4294967294, the next three ids are 4294967295, 1 and 2.
  RmiDriverTestPeer::set_sequence_counter(driver, 4294967294u);
  for (int i = 0; i < 3; ++i) {
    auto reply = driver.send_generic(wait_time())->wait_timeout(5s);
    ASSERT_TRUE(reply.has_value());
  }
  EXPECT_EQ(wire_ids(fake.wait_lines(3)), (std::vector<std::uint64_t>{4294967295u, 1, 2}));
  ASSERT_TRUE(driver.disconnect(blocking_waiter).has_value());
  // Connecting again starts the numbering over.
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  ASSERT_TRUE(driver.send_generic(wait_time())->wait_timeout(5s).has_value());
  // The fifth line is the first instruction after the reconnect, and it carries id 1.
  EXPECT_EQ(wire_ids(fake.wait_lines(5)).back(), 1u);
}

// A request holding a number the wire cannot carry is refused before it is
// numbered: nothing goes out, and the next instruction has the id it would
// have had.
TEST(RmiDriver, ANumberThatIsNotFiniteIsRefusedBeforeItIsNumbered) {
  FakeRmiController fake("127.0.1.211");
  RmiDriver driver(config_for(fake.host()));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  FrcWaitTime unsendable;
  // An infinite time cannot be written as a JSON number.
  unsendable.time = std::numeric_limits<float>::infinity();
  auto refused = driver.send_generic(SendPacket(Instruction(unsendable)));
  ASSERT_FALSE(refused.has_value());
  // The error names the member that held the bad value, here "Time".
  const auto* not_finite = refused.error().get_if<RmiError::NotFinite>();
  ASSERT_NE(not_finite, nullptr) << refused.error().text();
  EXPECT_EQ(not_finite->member, "Time");
  // The counter is still 0: the refusal came before any id was taken.
  EXPECT_EQ(RmiDriverTestPeer::sequence_counter(driver), 0u);
  ASSERT_TRUE(driver.send_generic(wait_time())->wait_timeout(5s).has_value());
  // Only the valid instruction was written, and it got id 1.
  EXPECT_EQ(fake.wait_lines(1), std::vector<std::string>{R"({"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0.25})"});
  EXPECT_TRUE(driver.disconnect(blocking_waiter).has_value());
}

TEST(RmiDriver, AFailedWakeStillReturnsTheQueuedRequest) {
  // Collects every error-level log message during the test.
  LogCapture capture(log::LogLevel::Error);
  FakeRmiController fake("127.0.1.208");
  RmiDriver driver(config_for(fake.host()));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  // Every wake now fails: the waker's descriptor is swapped for a read-only one.
  const int readonly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 puts a read-only /dev/null descriptor in place of the waker's own. Every later write to
  // wake the runner then fails.
  ASSERT_GE(::dup2(readonly, driver.connection()->thread.poll_waker()->fd()), 0);
  ::close(readonly);
  auto handle = driver.send_generic(wait_time());
  ASSERT_TRUE(handle.has_value()) << handle.error().text();
  // The runner finds it at its next poll time-out; it is written once.
  ASSERT_TRUE(handle->wait_timeout(5s).has_value());
  // The request was written exactly once, with id 1.
  EXPECT_EQ(wire_ids(fake.wait_lines(1)), std::vector<std::uint64_t>{1});
  const auto messages = capture.messages();
  // The failed wake is logged once, as an error.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Failed to wake the RMI runner: ")) << messages[0];
  EXPECT_TRUE(driver.disconnect(blocking_waiter).has_value());
}

TEST(RmiDriver, LostConnectionAnswersEveryRequest) {
  LogCapture capture(log::LogLevel::Error);
  FakeRmiController fake("127.0.1.201");
  // The window is 2, so of five sends, two are written and three stay queued.
  RmiDriver driver(config_for(fake.host(), 2));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  // The fake holds back its replies, so no instruction is answered.
  fake.hold(true);
  std::vector<RmiHandleGeneric> handles;
  // Two instructions written, three held back by the window.
  for (int i = 0; i < 5; ++i) handles.push_back(*driver.send_generic(wait_time()));
  fake.wait_lines(2);
  // Closing the session ends the connection while all five requests are still open.
  fake.close_session();
  // The written requests and the queued ones all end with Disconnected.
  for (const auto& h : handles) {
    auto r = h.wait_timeout(5s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is<RmiError::Disconnected>()) << r.error().text();
  }
  EXPECT_FALSE(driver.is_connected());
  EXPECT_TRUE(driver.has_connection_errored());
  const auto messages = capture.messages();
  // The runner logs the zero-byte read first and then its own termination message.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "RMI TCP stream read returned 0 bytes, connection lost"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "RMI runner terminated with error: Fanuc appears to be disconnected"),
            messages.end());
  // The lost connection is released as no connection at all, and the
  // driver connects again, numbering from 1.
  auto d = driver.disconnect(blocking_waiter);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().is<RmiError::Disconnected>()) << d.error().text();
  EXPECT_EQ(driver.connection(), nullptr);
  fake.hold(false);
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  ASSERT_TRUE(driver.send_generic(wait_time())->wait_timeout(5s).has_value());
  // Three lines in total: the two written before the loss, then the new one.
  const auto lines = fake.wait_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  // The third line is the first instruction on the new connection, so its id is 1.
  EXPECT_NE(lines[2].find("\"SequenceID\":1,"), std::string::npos) << lines[2];
}

// The connection refuses the driver's own write (its sending side is shut
// down while the controller keeps its end open, so the reads see nothing).
// That ends the connection: the refused request ends with what its write
// met, by then the connection is lost and a new connect goes ahead, and a
// reply that came in before the break still reaches its request.
TEST(RmiDriver, ARefusedWriteEndsTheConnectionBeforeItsRequestEnds) {
  LogCapture capture(log::LogLevel::Error);
  FakeRmiController fake("127.0.1.210");
  // The fake keeps its end of the connection open after it sees end-of-file.
  fake.keep_open_after_eof();
  RmiDriver driver(config_for(fake.host()));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  fake.hold(true);
  // The reset reply stays held by the fake, so this request is still open when the break comes.
  const RmiHandleGeneric answered = *driver.send_generic(reset_packet());
  fake.wait_lines(1);
  // The test gets a descriptor for the connection to the fake's session port and shuts down its
  // sending side. After that, the driver's writes fail while its reads still wait.
  const int fd = testing::socket_connected_to(fake.host().c_str(), fake.session_port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);

  // The runner stays just past the refused write until the reply to the
  // first request waits in its socket.
  capture.hold_at("RMI TCP stream write error", 5s);
  // This instruction's write is the one that meets the shut-down side.
  const RmiHandleGeneric refused = *driver.send_generic(wait_time());
  ASSERT_TRUE(capture.wait_held(5s));
  // Now the fake sends its held reset reply.
  fake.hold(false);
  int unread = 0;
  // Polls FIONREAD up to 5000 times, 1 ms apart, until the reply bytes are waiting unread in the
  // socket.
  for (int i = 0; i < 5000 && unread == 0; ++i) {
    ASSERT_EQ(::ioctl(fd, FIONREAD, &unread), 0);
    if (unread == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(unread, 0);
  // The runner goes on from the write error with the reply already buffered.
  capture.release();

  auto r = refused.wait_timeout(5s);
  const auto messages = capture.messages();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(driver.is_connected());
  EXPECT_TRUE(driver.has_connection_errored());
  const auto* failed = r.error().get_if<RmiError::SendFailed>();
  ASSERT_NE(failed, nullptr) << r.error().text();
  // Writing after SHUT_WR fails with a broken pipe, and that error is what the refused request
  // gets.
  EXPECT_EQ(failed->error.kind, IoErrorKind::BrokenPipe);
  // The reset reply that was already buffered still reaches its request after the break.
  auto reply = answered.wait_timeout(5s);
  ASSERT_TRUE(reply.has_value()) << reply.error().text();
  EXPECT_EQ(reply->packet_name(), "FRC_Reset");
  ASSERT_FALSE(messages.empty());
  // The first log line is the write error, and the last is the runner ending with the same error.
  EXPECT_EQ(messages.front(), "RMI TCP stream write error: Broken pipe (os error 32)");
  EXPECT_EQ(messages.back(), "RMI runner terminated with error: Failed to send data: Broken pipe (os error 32)");

  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  ASSERT_TRUE(driver.send_generic(wait_time())->wait_timeout(5s).has_value());
  // Two lines: the earlier reset and the new instruction. Only the instruction has an id, and it
  // is 1.
  EXPECT_EQ(wire_ids(fake.wait_lines(2)), std::vector<std::uint64_t>{1});
}

// A send or disconnect whose running check passed just before the runner
// ended finds its queue closed. That window is too short to hit on purpose,
// so the record is put in that state: the connection counts as lost.
TEST(RmiDriver, AClosedQueueIsALostConnection) {
  RmiDriver driver(config_for("127.0.1.1"));
  // The receiver is dropped at once, which closes the queue before anything is sent.
  auto [sender, receiver] = channel<RunnerMessage>();
  { auto gone = std::move(receiver); }
  // The record looks connected and not errored, but it has no runner and its queue is closed.
  RmiDriverTestPeer::adopt_connection(
      driver, RmiConnection{ThreadHandle::create(), std::move(sender), ErroredFlag(false), 7, 3});
  // Sending into the closed queue fails with Disconnected.
  auto sent = driver.send_generic(wait_time());
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().is<RmiError::Disconnected>()) << sent.error().text();
  EXPECT_EQ(RmiDriverTestPeer::sequence_counter(driver), 0u);  // the id goes back
  // Disconnecting finds the same closed queue, reports Disconnected, and clears the slot.
  auto d = driver.disconnect(blocking_waiter);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().is<RmiError::Disconnected>()) << d.error().text();
  EXPECT_EQ(driver.connection(), nullptr);
}

TEST(RmiDriver, ReleasingAConnectedDriverWritesTheDisconnectLine) {
  FakeRmiController fake("127.0.1.202");
  // The queued handle lives on after the driver, so its ending can be checked once the driver is
  // gone.
  std::optional<RmiHandleGeneric> queued;
  {
    // A window of 1 means only the first instruction can be written.
    RmiDriver driver(config_for(fake.host(), 1));
    ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
    fake.hold(true);
    (void)driver.send_generic(wait_time());
    // The second instruction waits in the queue, not written.
    queued = *driver.send_generic(wait_time());  // never written: the window is full
    fake.wait_lines(1);
  }
  // Destroying the driver writes only FRC_Disconnect after the one instruction that was written.
  const auto lines = fake.wait_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "{\"Communication\":\"FRC_Disconnect\"}");
  // Releasing the driver ends the request that was never written with Disconnected.
  auto r = queued->wait_timeout(5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<RmiError::Disconnected>());
  EXPECT_TRUE(fake.wait_session_closed());
}

TEST(RmiDriver, DebugRecordsShowTheRequestIndentedAndTheLineStaysCompact) {
  FakeRmiController fake("127.0.1.205");
  RmiDriver driver(config_for(fake.host()));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  {
    // The capture collects debug messages only inside this block.
    LogCapture capture(log::LogLevel::Debug);
    ASSERT_TRUE(driver.send_generic(connect_packet())->wait_timeout(5s).has_value());
    const auto messages = capture.messages();
    // The request is logged pretty-printed, with six spaces of indent inside the braces and four
    // before the closing brace.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Sending packet to runner: {\n      \"Communication\": \"FRC_Connect\"\n    }"),
              messages.end());
    // The received response is logged on its own line, after a four-space indent.
    EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                           [](const std::string& m) {
                             return m.starts_with("RMI Runner received response:\n    {\"Communication\"");
                           }),
              messages.end());
  }
  // The wire line itself stays compact.
  EXPECT_EQ(fake.wait_lines(1)[0], "{\"Communication\":\"FRC_Connect\"}");
}

TEST(RmiDriver, SignalsToTheRunnerDoNotEndTheConnection) {
  // A handler without SA_RESTART: every blocking call the signal lands in
  // returns EINTR.
  struct sigaction action {}, previous{};
  // The flags are zero, so no SA_RESTART: a system call the signal lands in returns EINTR.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  FakeRmiController fake("127.0.1.204");
  RmiDriver driver(config_for(fake.host(), 2));
  ASSERT_TRUE(driver.connect(std::nullopt, blocking_waiter).has_value());
  // Exactly one runner thread is running, found by its name.
  const auto runners = threads_named("fanuc-rmi-runner");
  ASSERT_EQ(runners.size(), 1u);
  for (int i = 0; i < 100; ++i) {
    // tgkill sends SIGUSR1 to the runner thread alone.
    syscall(SYS_tgkill, getpid(), runners[0], SIGUSR1);
    auto h = driver.send_generic(connect_packet());
    ASSERT_TRUE(h.has_value());
    // Every tenth round waits a little, so some signals arrive while the runner is idle in its
    // wait.
    if (i % 10 == 0) std::this_thread::sleep_for(2ms);  // let signals land in the idle wait too
    ASSERT_TRUE(h->wait_timeout(5s).has_value()) << i;
  }
  // After 100 signals, the connection is still up and not marked errored.
  EXPECT_TRUE(driver.is_connected());
  EXPECT_FALSE(driver.has_connection_errored());
  // Puts the earlier SIGUSR1 handler back.
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(RmiDriver, ASessionConnectionThatNeverComesUpFailsTheStartWithinItsTimeout) {
  // A listener whose backlog is full: the session connection stays in
  // progress, so the start gives up at its time-out and starts no thread.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port on 127.0.1.203.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.1.203", &a.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0, so the listener never accepts and few connections can complete.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  // getsockname reads back the port the kernel picked.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  std::vector<OwnedFd> fillers;
  // Three connections that are never accepted fill the backlog.
  for (int i = 0; i < 3; ++i) fillers.push_back(*start_tcp_connect(*IpAddress::parse("127.0.1.203"), port));
  // The pause gives the fillers' handshakes time to settle before the runner tries to connect.
  std::this_thread::sleep_for(50ms);

  auto [sender, receiver] = channel<RunnerMessage>();
  ThreadHandle owner = ThreadHandle::create();
  // The runner is given a 200 ms limit for its session connection.
  auto errored = start_runner(owner, *IpAddress::parse("127.0.1.203"), port, std::move(receiver), 1, std::nullopt,
                              blocking_waiter, 200ms);
  ASSERT_FALSE(errored.has_value());
  const auto* failed = errored.error().get_if<RmiError::SendFailed>();
  ASSERT_NE(failed, nullptr);
  // The start fails with a timed-out send error.
  EXPECT_EQ(failed->error.kind, IoErrorKind::TimedOut);
  // No runner thread is left after the failed start.
  EXPECT_TRUE(threads_named("fanuc-rmi-runner").empty());
  ::close(listener);
}

}  // namespace
}  // namespace korvane::rmi
