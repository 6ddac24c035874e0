/*
 * Checks how item states become database rows. get_fields_to_persist yields an ordered list of
 * names and values, which the tests read through a lookup helper. The two sides differ in their
 * columns, primary keys and row class.
 */
#include "sync/core/item_state_rows.h"

#include <gtest/gtest.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "support/item_state_samples.h"

namespace quarn {
namespace {

using test_support::local_file;
using test_support::quarn_file;

// A missing column records a failure and returns a default value instead of throwing, so the test
// runs on and the caller's own check may fail as well.
DBValue column(const DBFields& fields, std::string_view name) {
  for (const auto& [column_name, value] : fields) {
    if (column_name == name) return value;
  }
  ADD_FAILURE() << "no column " << name;
  return {};
}

TEST(ItemStatePersistence, LocalRow) {
  auto fields = get_fields_to_persist(local_file());
  std::vector<std::string> columns;
  for (const auto& [name, value] : fields) columns.emplace_back(name);
  // Compared as an ordered list, so a changed column order fails just as a missing column does.
  EXPECT_EQ(columns, (std::vector<std::string>{"local_id", "native_item_type", "parent_item_id", "name",
                                               "content_created_at", "content_updated_at", "size", "is_deleted",
                                               "inode", "checksum"}));
  EXPECT_EQ(column(fields, "local_id").as_int64(), 5);
  EXPECT_EQ(column(fields, "native_item_type").as_int64(), NativeItemType::FILE);
  EXPECT_EQ(column(fields, "inode").as_uint64(), 77u);
  EXPECT_EQ(column(fields, "is_deleted").as_int64(), 0);
  EXPECT_EQ(column(fields, "name").as_text(), "a.txt");

  // The creation time of a three-element native id wins over the field.
  auto other_time = local_file().copy_with_changes([](auto& f) {
    f.content_created_at = 1;
    f.native_id = LocalNativeID{18446744073709551615ull, NativeItemType::FILE, 1234};
  });
  auto persisted = get_fields_to_persist(other_time);
  EXPECT_EQ(column(persisted, "content_created_at").as_int64(), 1234);
  // This inode is beyond the signed 64-bit range, so it is read as unsigned and must come back
  // unchanged.
  EXPECT_EQ(column(persisted, "inode").as_uint64(), 18446744073709551615ull);
  // A folder's two-element id leaves the field's value.
  auto folder = local_file().copy_with_changes([](auto& f) {
    f.content_created_at = 42;
    f.native_id = LocalNativeID{78, NativeItemType::FOLDER};
  });
  EXPECT_EQ(column(get_fields_to_persist(folder), "content_created_at").as_int64(), 42);

  // A state with nothing but an item id can still be persisted; its missing checksum becomes NULL.
  EXPECT_TRUE(column(get_fields_to_persist(LocalItemState({.item_id = 1})), "checksum").is_null());
  EXPECT_EQ(get_primary_keys(local_file()), std::vector<std::string>{"local_id"});
  // NotChanged is a marker for updates and not a value to store, so a state that still holds it is
  // refused.
  EXPECT_THROW(get_fields_to_persist(local_file().copy_with_changes([](auto& f) { f.name = NotChanged; })),
               AssertionError);
}

TEST(ItemStatePersistence, QuarnRow) {
  auto fields = get_fields_to_persist(quarn_file());
  EXPECT_EQ(column(fields, "quarn_id").as_text(), "9");
  EXPECT_EQ(column(fields, "item_type").as_int64(), enum_value(ItemType::FILE));
  EXPECT_EQ(column(fields, "parent_item_id").as_text(), "123");
  EXPECT_EQ(column(fields, "owner_id").as_text(), "u1");
  EXPECT_EQ(column(fields, "lock_id").as_text(), "L1");
  EXPECT_EQ(column(fields, "lock_owner_id").as_text(), "u2");
  // Both columns form the key, because the same text id with another item type is a different
  // item.
  EXPECT_EQ(get_primary_keys(quarn_file()), (std::vector<std::string>{"quarn_id", "item_type"}));
  // Only the text id of the parent is stored, so its type must be implied. Type 0 is a file and is
  // refused as a parent.
  auto file_parent = quarn_file().copy_with_changes([](auto& f) { f.parent_item_id = QuarnNativeID{"123", 0}; });
  EXPECT_THROW(get_fields_to_persist(file_parent), AssertionError);
  // The lock state is spread over lock_id and lock_owner_id; without a lock, lock_id is NULL.
  auto unlocked = quarn_file().copy_with_changes([](auto& f) { f.lock_state = std::nullopt; });
  EXPECT_TRUE(column(get_fields_to_persist(unlocked), "lock_id").is_null());
}

TEST(ItemStatePersistence, EachSideNamesItsRowClass) {
  EXPECT_EQ(get_model_class_for_persisting_to_the_db(local_file()).name(), "LocalItem");
  EXPECT_EQ(get_model_class_for_persisting_to_the_db(quarn_file()).name(), "QuarnItem");
}

}  // namespace
}  // namespace quarn
