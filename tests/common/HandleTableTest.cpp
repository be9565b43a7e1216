// The generation-tagged handle table: a handle names its slot only while that slot is open in
// the generation the handle was made in; anything else names nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "HandleTable.h"

namespace {

using Table = HandleTable<int, 4>;

// Checks the old handle twice, once while the slot is closed and once after it is reopened: the
// second check fails if Find looks only at whether the slot is open.
TEST(HandleTableTest, HandlesOfClosedSlotsStayStaleWhenTheSlotIsOpenedAgain) {
  Table table;
  Table::Slot& slot = table.Slots()[2];
  const Table::Handle first = table.Open(slot);
  ASSERT_EQ(table.Find(first), &slot);
  Table::Close(slot);
  EXPECT_EQ(table.Find(first), nullptr) << "closed";
  const Table::Handle second = table.Open(slot);
  EXPECT_NE(second, first);
  EXPECT_EQ(table.Find(second), &slot);
  EXPECT_EQ(table.Find(first), nullptr) << "the slot is open again, but not for the old handle";
}

TEST(HandleTableTest, EveryHandleIsNonZeroAndNamesOnlyItsOwnSlot) {
  Table table;
  std::set<Table::Handle> handles;
  for (Table::Slot& slot : table.Slots()) {
    Table::Handle handle = table.Open(slot);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(table.Find(handle), &slot);
    handles.insert(handle);
  }
  // The set drops duplicates, so the sizes match only if all four handles differ.
  EXPECT_EQ(handles.size(), table.Slots().size());
}

struct MadeUp {
  std::string name;
  Table::Handle handle;
};

class MadeUpHandleTest : public ::testing::TestWithParam<MadeUp> {};

// With every slot open, a lookup can fail only because of the handle's own value, not because its
// slot is closed.
TEST_P(MadeUpHandleTest, NamesNoSlot) {
  Table table;
  for (Table::Slot& slot : table.Slots()) table.Open(slot);  // all open in generation 1
  EXPECT_EQ(table.Find(GetParam().handle), nullptr);
}

// The low byte holds the slot index counted from 1 and the bits above it the generation. With four
// slots, (1u << 8) | 5 is the first index past the end, and (2u << 8) | 1 names an open slot in a
// generation it has not reached.
INSTANTIATE_TEST_SUITE_P(Handles, MadeUpHandleTest,
                         ::testing::Values(MadeUp{"Zero", 0}, MadeUp{"IndexZero", 1u << 8},
                                           MadeUp{"IndexBeyondTheTable", (1u << 8) | 5},
                                           MadeUp{"IndexAtTheLowByteLimit", (1u << 8) | 0xFF},
                                           MadeUp{"GenerationZero", 1},
                                           MadeUp{"LaterGeneration", (2u << 8) | 1}),
                         [](const auto& tc) { return tc.param.name; });

}  // namespace
