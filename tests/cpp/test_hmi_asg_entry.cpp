// Variable texts, SETASG texts and the register allocation of the registry,
// including the 16-bit limits and registry hits of another shape.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hmi/asg_entry.hpp"

namespace {

using namespace korvane::hmi;

VarText body(std::string b, std::optional<AsgRange> range = std::nullopt) {
  return VarText{"", "", std::move(b), range};
}

TEST(HmiAsgEntry, VariableTexts) {
  struct Case {
    VarKind kind;
    VarText text;
    const char* want;
  };
  const Case cases[] = {
      {VarKind::NumericRegister, body("5"), "R[5]"},
      {VarKind::StringRegister, body("2", AsgRange{0, 10}), "SR[2]@0.10"},
      {VarKind::PositionRegister, {"", "G2:", "3", {}}, "PR[G2:3]"},
      {VarKind::CurrentPosition, {"", "G1:", "0", {}}, "POS[G1:0]"},
      {VarKind::Alarm, {"", "E", "1", {}}, "ALM[E1]"},
      {VarKind::ProgramStatus, {"", "MK", "1", {}}, "PRG[MK1]"},
      {VarKind::BitIo, {"DI", "", "S5", {}}, "DI[S5]"},
      {VarKind::WordIo, {"GI", "", "3", {}}, "GI[3]"},
      {VarKind::SysReal, body("$MCR.$GENOVERRIDE", AsgRange{2, 1}), "$MCR.$GENOVERRIDE@2.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(var_spec(c.kind, c.text), c.want);
}

std::shared_ptr<const AsgEntry> add(AsgRegistry& reg, VarKind kind, VarText text, std::size_t n) {
  const AsgRequest req = asg_request(kind, text, n);
  auto planned = reg.plan(req);
  EXPECT_TRUE(planned.has_value());
  auto entry = std::make_shared<const AsgEntry>(*planned);
  reg.insert(entry);
  return entry;
}

TEST(HmiAsgRegistry, RunsFollowEachOther) {
  AsgRegistry reg;
  auto r5 = add(reg, VarKind::NumericRegister, body("5"), 1);
  auto sr2 = add(reg, VarKind::StringRegister, body("2"), 1);
  EXPECT_EQ(setasg_text(*r5), "SETASG 1 2 R[5] 0");
  EXPECT_EQ(setasg_text(*sr2), "SETASG 3 40 SR[2] 1");
  // The current position is one element whatever the count says.
  auto pos = add(reg, VarKind::CurrentPosition, {"", "", "-1", {}}, 7);
  EXPECT_EQ(pos->register_count, 50);
  EXPECT_EQ(pos->first_register, 43);
  // A range sets the words and start offset.
  auto view = add(reg, VarKind::SysInteger, body("$X", AsgRange{2, 4}), 3);
  EXPECT_EQ(view->start_offset, 2);
  EXPECT_EQ(view->words, 4);
  EXPECT_EQ(view->register_count, 12);
  EXPECT_EQ(view->first_register, 93);
  EXPECT_FALSE(reg.outdated(*r5));
  reg.clear();
  EXPECT_EQ(reg.size(), 0u);
  // Entries of before the clear are outdated; another registry's are not its.
  EXPECT_TRUE(reg.outdated(*r5));
  AsgRegistry other;
  EXPECT_FALSE(other.outdated(*r5));
  EXPECT_EQ(add(reg, VarKind::SysBool, body("$B"), 1)->first_register, 1);
}

TEST(HmiAsgRegistry, HitOnlyForTheSameShape) {
  AsgRegistry reg;
  auto r5 = add(reg, VarKind::NumericRegister, body("5"), 5);
  // Same text through another kind of the same value kind: the same entry.
  EXPECT_EQ(reg.find(asg_request(VarKind::SysReal, body("R[5]"), 5)), r5);
  EXPECT_EQ(reg.find(asg_request(VarKind::NumericRegister, body("5"), 5)), r5);
  // Another count or value kind under the same text is assigned anew.
  EXPECT_EQ(reg.find(asg_request(VarKind::NumericRegister, body("5"), 10)), nullptr);
  EXPECT_EQ(reg.find(asg_request(VarKind::SysInteger, body("R[5]"), 5)), nullptr);
  auto r5x10 = add(reg, VarKind::NumericRegister, body("5"), 10);
  EXPECT_EQ(r5x10->first_register, 11);
  EXPECT_EQ(reg.find(asg_request(VarKind::NumericRegister, body("5"), 10)), r5x10);
}

TEST(HmiAsgRegistry, SixteenBitLimits) {
  AsgRegistry reg;
  EXPECT_EQ(reg.plan(asg_request(VarKind::StringRegister, body("1"), 1639)).error().kind, AllocError::CountTooLarge);
  EXPECT_EQ(reg.plan(asg_request(VarKind::SysInteger, body("$X", AsgRange{0, 65535}), 2)).error().kind,
            AllocError::CountTooLarge);
  // A run may end exactly at register 65535, and nothing fits after it.
  add(reg, VarKind::SysInteger, body("$A", AsgRange{0, 65534}), 1);
  auto last = reg.plan(asg_request(VarKind::SysBool, body("$B", AsgRange{0, 1}), 1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->first_register, 65535);
  reg.insert(std::make_shared<const AsgEntry>(*last));
  const auto full = reg.plan(asg_request(VarKind::SysBool, body("$C"), 0));
  EXPECT_EQ(full.error().kind, AllocError::RegistersExhausted);
  EXPECT_EQ(full.error().text, "$C would take registers 65536 to 65536, past the last register 65535");
  EXPECT_EQ(reg.plan(asg_request(VarKind::StringRegister, body("1"), 1639)).error().text,
            "SR[1] needs 65560 registers, more than the 65535 a run can hold");
}

}  // namespace
