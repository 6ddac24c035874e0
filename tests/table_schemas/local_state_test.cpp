/*
 * Checks the models of the local state store: stream positions written and removed in chunks, file
 * ids above the signed range, and the text forms. The three models share one connection, opened by
 * the fixture on LocalStateDBModel. A hook on that connection counts the statements, so chunking
 * is checked by the number of statements as well as by the rows left.
 */
#include "table_schemas/local_state.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/db_test_support.h"

namespace quarn {
namespace {

class LocalStateTest : public test_support::DBTest {
 protected:
  LocalStateTest() {
    LocalStateDBModel::init(path("local_state_store.db"), {&SyncEventData::model_class(), &ItemStateData::model_class(),
                                                           &FLEStreamPosition::model_class()});
  }

  // Counts the statements run on the family's file.
  int count_statements() {
    // Call this just before the work to be measured and read statements_ afterwards. It starts the
    // count again from 0 and sets the hook, which returns 0 so that the statement goes ahead. The
    // hook captures this, so it must not run once the fixture is gone.
    statements_ = 0;
    LocalStateDBModel::db()->set_fault_injector([this](std::string_view function) {
      if (function == "execute") ++statements_;
      return 0;
    });
    return statements_;
  }

  int statements_ = 0;
};

TEST_F(LocalStateTest, StreamPositionsAreWrittenAndRemovedInChunksOfAtMost200) {
  std::vector<std::int64_t> values(450);
  std::iota(values.begin(), values.end(), 1000);

  count_statements();
  // 450 values make chunks of 200, 200 and 50, hence three statements.
  FLEStreamPosition::add_values(values);
  EXPECT_EQ(statements_, 3);
  EXPECT_EQ(FLEStreamPosition::count(), 450);

  count_statements();
  // An empty list must run no statement at all, for adding and for removing.
  FLEStreamPosition::add_values({});
  FLEStreamPosition::remove_values({});
  EXPECT_EQ(statements_, 0);

  count_statements();
  // 401 values make chunks of 200, 200 and 1. They are 1000 to 1400, so 1401 to 1449 stay, which
  // is 49 rows.
  FLEStreamPosition::remove_values(std::vector<std::int64_t>(values.begin(), values.begin() + 401));
  EXPECT_EQ(statements_, 3);
  const auto left = FLEStreamPosition::find_all({}, {{"value", OrderBy::ASCENDING}});
  ASSERT_EQ(left.size(), 49u);
  EXPECT_EQ(left.front().value(), 1401);
}

TEST_F(LocalStateTest, OldInodeKeepsFileIdsAboveTheSignedRange) {
  for (std::uint64_t inode : {std::uint64_t{18446744073709551615u}, std::uint64_t{9223372036854775808u},
                              std::uint64_t{12}}) {
    SCOPED_TRACE(inode);
    // Each round writes seq_no 1 again, so the row of the round before has to go first.
    SyncEventData::delete_all();
    SyncEventData({{"seq_no", 1}, {"sync_event_type", "MOVE"}, {"name_shares_same_location", true},
                   {"old_inode", inode}});
    const auto event = SyncEventData::find(1);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->old_inode(), inode);
    EXPECT_EQ(event->name_shares_same_location(), true);
    // SQLite turns an integer literal beyond the signed 64-bit range into a floating-point number,
    // which would lose the low digits of the id, so the stored type is checked too.
    EXPECT_TRUE(LocalStateDBModel::db()->select_aggregate("sync_event_data", "old_inode").is_integer());
  }
}

TEST_F(LocalStateTest, TextForms) {
  const SyncEventData event({{"seq_no", 3}, {"sync_event_type", "ADD"}, {"name_shares_same_location", false},
                             {"old_parent_id", DBValue()}, {"old_name", DBValue()}, {"old_inode", DBValue()},
                             {"base_name", "a"}, {"package_folder_transition", DBValue()}});
  // Nulls print as None and false as 0. old_inode has no place in this text, although the row has
  // the field.
  EXPECT_EQ(event.to_string(),
            "SyncEventData: seq_no=3, sync_event_type=ADD, name_shares_same_location=0, old_parent_id=None, "
            "old_name=None, base_name=a, package_folder_transition=None");
  const ItemStateData state({{"local_id", 4}, {"native_item_type", 0}, {"parent_item_id", 0}, {"name", "a"},
                             {"size", 1}, {"internal_syncability", DBValue()}, {"checksum", "c"},
                             {"content_created_at", 5}, {"content_updated_at", 6},
                             {"inode", std::uint64_t{18446744073709551615u}}, {"seq_no", 3}});
  // find takes the seq_no, 3 here, and not the local_id, 4.
  EXPECT_EQ(ItemStateData::find(3)->inode(), 18446744073709551615u);
  EXPECT_EQ(state.to_string(),
            "ItemStateData: local_id=4, native_item_type=0, parent_item_id=0, name=a, size=1, internal_syncability=None, "
            "checksum=c, content_created_at=5, content_updated_at=6, inode=18446744073709551615, seq_no=3");
}

}  // namespace
}  // namespace quarn
