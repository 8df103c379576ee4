// The requests in flight on an RMI connection: which request each reply
// pairs with, while thousands of polls the controller never answers sit
// before and after the requests that are answered.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "rmi/in_flight.hpp"

namespace korvane::rmi {
namespace {

using Key = InFlightRequests::Key;
using Tag = ReplyRoute::Tag;

// Polls sit on both sides of the answered requests, so a lookup by name or SequenceID must pass
// over 10,000 older entries of another name.
constexpr std::size_t kPolls = 10'000;

class InFlightTable : public ::testing::Test {
 protected:
  // The handle is kept in handles_ for the fixture's lifetime, and the writer moves into the
  // table. arrivals_ gives each entry its order, starting at 0. After one batch of polls, the next
  // request's order is therefore kPolls.
  Key add(std::string_view name, bool instruction = false, std::uint32_t sequence_id = 0) {
    NewRequest r = new_request(name);
    handles_.push_back(r.handle);
    return table_.add(InFlight{std::move(r.writer), instruction, sequence_id, arrivals_++});
  }
  void add_polls() {
    for (std::size_t i = 0; i < kPolls; ++i) polls_.push_back(add("FRC_GetStatus"));
  }

  // Unanswered polls, the requests the replies name, and more polls.
  void fill() {
    add_polls();
    // Orders run from kPolls to kPolls + 5, in the sequence wait1, din1, linear2, din2, wait3,
    // connect.
    wait1 = add("FRC_WaitTime", true, 1);
    din1 = add("FRC_ReadDIN");
    linear2 = add("FRC_LinearMotion", true, 2);
    din2 = add("FRC_ReadDIN");
    wait3 = add("FRC_WaitTime", true, 3);
    connect = add("FRC_Connect");
    add_polls();
  }

  InFlightRequests table_;
  std::vector<RmiHandleGeneric> handles_;
  std::vector<Key> polls_;
  std::uint64_t arrivals_ = 0;
  // Value-initialized until fill() assigns them.
  Key wait1{}, din1{}, linear2{}, din2{}, wait3{}, connect{};
};

// Builds a route from a tag, a name and an optional SequenceID; the third field is left empty in
// every case here.
ReplyRoute route(Tag tag, std::string_view name, std::optional<std::uint32_t> sequence_id = std::nullopt) {
  return ReplyRoute{tag, name, std::nullopt, sequence_id};
}

TEST_F(InFlightTable, EachReplyPairsWithTheRequestItNames) {
  fill();
  struct Case {
    const char* what;
    ReplyRoute route;
    std::optional<Key> expected;
  };
  const Case cases[] = {
      {"instruction by its SequenceID", route(Tag::Instruction, "FRC_LinearMotion", 2), linear2},
      {"the SequenceID decides, not the name", route(Tag::Instruction, "FRC_LinearMotion", 3), wait3},
      {"a SequenceID nobody holds", route(Tag::Instruction, "FRC_WaitTime", 9), std::nullopt},
      {"instruction without SequenceID: oldest of its name", route(Tag::Instruction, "FRC_WaitTime"), wait1},
      {"command: oldest of its name", route(Tag::Command, "FRC_ReadDIN"), din1},
      {"the unanswered polls' own reply", route(Tag::Command, "FRC_GetStatus"), polls_.front()},
      {"connection packet", route(Tag::Communication, "FRC_Connect"), connect},
      {"a command name with nothing in flight", route(Tag::Command, "FRC_ReadTCPSpeed"), std::nullopt},
      {"an instruction reply never pairs with a command", route(Tag::Instruction, "FRC_ReadDIN"), std::nullopt},
      {"no category: the oldest request", route(Tag::None, ""), polls_.front()},
      {"a category naming no known packet", route(Tag::Command, ""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(table_.answered_by(c.route), c.expected);
  }
  // A fault with SequenceID 3 ends wait3, the instruction that holds that id.
  EXPECT_EQ(table_.faulted_by(3), wait3);
  EXPECT_EQ(table_.faulted_by(9), wait1);  // unknown: the oldest instruction
  EXPECT_EQ(table_.faulted_by(std::nullopt), wait1);
}

TEST_F(InFlightTable, ATakenRequestLeavesEveryIndex) {
  fill();
  // take removes the entry and returns its InFlight, whose writer still knows the reply name it
  // expects.
  EXPECT_EQ(table_.take(din1).writer.expected_name(), "FRC_ReadDIN");
  EXPECT_EQ(table_.answered_by(route(Tag::Command, "FRC_ReadDIN")), din2);
  table_.take(wait1);
  // With wait1 gone, the name index yields wait3, the oldest instruction becomes linear2, and
  // SequenceID 1 no longer matches anything.
  EXPECT_EQ(table_.answered_by(route(Tag::Instruction, "FRC_WaitTime")), wait3);
  EXPECT_EQ(table_.faulted_by(std::nullopt), linear2);
  EXPECT_EQ(table_.answered_by(route(Tag::Instruction, "FRC_WaitTime", 1)), std::nullopt);
  table_.take(polls_.front());
  EXPECT_EQ(table_.answered_by(route(Tag::None, "")), polls_[1]);
  EXPECT_EQ(table_.answered_by(route(Tag::Command, "FRC_GetStatus")), polls_[1]);
  // 2 * kPolls + 6 entries were added, and three have been taken: din1, wait1 and the first poll.
  EXPECT_EQ(table_.size(), 2 * kPolls + 6 - 3);
  // Without instructions in flight a fault ends the oldest request.
  table_.take(linear2);
  table_.take(wait3);
  EXPECT_EQ(table_.faulted_by(3), polls_[1]);
  // No instructions remain, so there is no oldest instruction order.
  EXPECT_EQ(table_.oldest_instruction_order(), std::nullopt);
}

TEST_F(InFlightTable, AnAbortTakesTheInstructionsBeforeItAndNothingElse) {
  add_polls();
  // The two waits have orders kPolls and kPolls + 1 and the abort has kPolls + 2. The wait added
  // after the abort reuses SequenceID 1.
  add("FRC_WaitTime", true, 1);
  add("FRC_WaitTime", true, 2);
  const Key abort = add("FRC_Abort");
  const std::uint64_t abort_order = arrivals_ - 1;
  const Key after = add("FRC_WaitTime", true, 1);
  add_polls();
  EXPECT_EQ(table_.newest_abort_order(), abort_order);
  EXPECT_EQ(table_.oldest_instruction_order(), kPolls);
  // Taking the abort is enough to clear newest_abort_order.
  ASSERT_TRUE(InFlightRequests::is_abort(table_.take(abort)));
  EXPECT_EQ(table_.newest_abort_order(), std::nullopt);

  // Only instructions ordered before abort_order are taken: the two earlier waits, but no polls
  // and not the later wait.
  const auto ended = table_.take_instructions_before(abort_order);
  ASSERT_EQ(ended.size(), 2u);
  // The later wait, ordered abort_order + 1, is now the oldest instruction.
  EXPECT_EQ(table_.oldest_instruction_order(), abort_order + 1);
  // The instruction after the abort carries a SequenceID an aborted one had.
  EXPECT_EQ(table_.answered_by(route(Tag::Instruction, "FRC_WaitTime", 1)), after);
  // What remains is both poll batches and the later wait.
  EXPECT_EQ(table_.size(), 2 * kPolls + 1);

  // take_all empties the table. After that, neither a route nor a fault finds anything.
  const auto rest = table_.take_all();
  EXPECT_EQ(rest.size(), 2 * kPolls + 1);
  EXPECT_TRUE(table_.empty());
  EXPECT_EQ(table_.answered_by(route(Tag::None, "")), std::nullopt);
  EXPECT_EQ(table_.faulted_by(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace korvane::rmi
