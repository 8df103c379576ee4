// Times reading typical RMI reply lines and writing typical request lines
// with the JSON reader and the compact writer. Prints one line per message:
// "<op> <name> <ns per message>". bench/json_bench.py compares against Python.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/sink.hpp"

using namespace korvane::json;

namespace {

// Each row pairs a name with a reply line; main times reading each line and prints the name next
// to the best nanoseconds per read.
constexpr std::string_view replies[][2] = {
    {"cartesian_reply",
     R"({"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":48213,"Configuration":{"UToolNumber":1,"UFrameNumber":1,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0},"Position":{"X":512.3499755859375,"Y":-120.5,"Z":300.0,"W":-179.99899291992188,"P":0.0010000000474974513,"R":90.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},"Group":1})"},
    {"joint_reply",
     R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":48214,"JointAngle":{"J1":10.5,"J2":-20.25,"J3":30.125,"J4":0.0,"J5":-90.0,"J6":180.0,"J7":0.0,"J8":0.0,"J9":0.0},"Group":1})"},
    {"instruction_reply", R"({"Instruction":"FRC_LinearMotion","ErrorID":0,"SequenceID":1742})"},
    {"status_reply",
     R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9})"},
};

// The default member initializer gives every Pos the same nine values, so each timed call writes
// identical Position numbers.
struct Pos {
  float v[9] = {512.35f, -120.5f, 300.0f, -179.999f, 0.001f, 90.0f, 0.0f, 0.0f, 0.0f};
};

void emit_linear_motion(Sink& s, std::uint32_t seq) {
  static constexpr const char* keys[] = {"X", "Y", "Z", "W", "P", "R", "Ext1", "Ext2", "Ext3"};
  const Pos pos;
  s.begin_object();
  s.entry("Instruction", "FRC_LinearMotion");
  s.entry("SequenceID", seq);
  s.begin_object("Configuration");
  s.entry("UToolNumber", std::uint8_t{1});
  s.entry("UFrameNumber", std::uint8_t{1});
  // Seven configuration entries, each written as an int8 zero.
  for (const char* k : {"Front", "Up", "Left", "Flip", "Turn4", "Turn5", "Turn6"}) s.entry(k, std::int8_t{0});
  s.end_object();
  s.begin_object("Position");
  // keys and pos.v both hold nine entries and are walked by the same index, X through Ext3.
  for (int i = 0; i < 9; ++i) s.entry(keys[i], pos.v[i]);
  s.end_object();
  s.entry("SpeedType", "mmSec");
  s.entry("Speed", std::uint32_t{500});
  s.entry("TermType", "CNT");
  s.entry("TermValue", std::uint8_t{100});
  s.end_object();
}

void emit_read_cartesian(Sink& s) {
  s.begin_object();
  s.entry("Command", "FRC_ReadCartesianPosition");
  s.entry("Group", std::uint8_t{1});
  s.end_object();
}

template <class F>
double time_ns(F&& f) {
  using clock = std::chrono::steady_clock;
  // Warm up, then take the best of five runs of about 0.1 s each, as the
  // Python side takes the best of its repeats: on a shared machine the best
  // run is the one least disturbed.
  for (int i = 0; i < 1000; ++i) f();
  // The zero is never the answer: run 0 always replaces it, and later runs replace it only when
  // faster.
  double best = 0.0;
  for (int run = 0; run < 5; ++run) {
    std::size_t n = 0;
    const auto start = clock::now();
    auto now = start;
    // The clock is read once per 1000 calls, which spreads its cost, and the loop body runs at
    // least once, so n is never zero in the division below.
    while (now - start < std::chrono::milliseconds(100)) {
      for (int i = 0; i < 1000; ++i) f();
      n += 1000;
      now = clock::now();
    }
    // For example, 100.2 ms over 2,004,000 calls gives 50.0 ns per message.
    const double ns = std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(n);
    if (run == 0 || ns < best) best = ns;
  }
  return best;
}

// Every timed lambda adds its result here; the writes to a volatile keep the read or write work
// from being optimised away.
volatile std::size_t sink_guard = 0;

}  // namespace

int main() {
  for (const auto& [name, line] : replies) {
    const double ns = time_ns([&] {
      auto v = read(line);
      // When v tests false, nothing is added and members() is not called.
      sink_guard = sink_guard + (v ? v->members().size() : 0);
    });
    std::printf("read %.*s %.1f\n", static_cast<int>(name.size()), name.data(), ns);
  }
  {
    CompactWriter w;
    // Incremented on each call, so each request carries a new SequenceID, whose digit count grows
    // over the run.
    std::uint32_t seq = 0;
    const double ns = time_ns([&] {
      w.clear();
      emit_linear_motion(w, ++seq);
      sink_guard = sink_guard + w.text().size();
    });
    std::printf("write linear_motion_request %.1f\n", ns);
  }
  {
    CompactWriter w;
    const double ns = time_ns([&] {
      w.clear();
      emit_read_cartesian(w);
      sink_guard = sink_guard + w.text().size();
    });
    std::printf("write cartesian_request %.1f\n", ns);
  }
  {
    // Written once outside the timing and printed, so the text the write figures stand for can be
    // seen.
    CompactWriter w;
    emit_linear_motion(w, 1);
    std::printf("sample %s\n", w.text().c_str());
  }
  return 0;
}
