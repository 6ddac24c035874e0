/*
 * Checks the records that carry an item's field values for one sync event. The event type picks
 * the record class, and the class alone fixes which fields it has and in what order. Values come
 * from an item state unless the caller passes them explicitly, and a slot may hold a value, be
 * empty or be marked not changed. The last test covers the API parameters built from a state,
 * which refuse some missing values with an AssertionError.
 */
#include "sync/core/sync_event_updated_fields.h"

#include <gtest/gtest.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "sync/core/sync_event_api_parameters.h"
#include "util/item_type.h"

namespace quarn {
namespace {

using F = ItemStateField;
using Names = std::vector<std::string_view>;

// Copies the span into a vector because std::span has no operator==, while vectors compare element
// by element, order included.
Names names_of(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

TEST(UpdatedFields, FieldListsOfEveryClass) {
  struct Case {
    std::string_view type;
    Names quarn;
    Names local;
  };
  // The two sides differ on purpose: EDIT adds content_updated_at and native_id only for the local
  // side, and LOCK_CHANGE carries lock_state only for the quarn side, leaving item_id alone in the
  // local list.
  const Case cases[] = {
      {SyncEventType::CREATE,
       {"item_id", "item_type", "parent_item_id", "name", "size", "is_deleted", "checksum", "owner_id", "lock_state"},
       {"item_id", "item_type", "parent_item_id", "name", "size", "is_deleted", "checksum", "content_updated_at",
        "content_created_at", "native_id"}},
      {SyncEventType::EDIT, {"item_id", "size", "checksum"}, {"item_id", "size", "checksum", "content_updated_at", "native_id"}},
      {SyncEventType::RENAME, {"item_id", "name"}, {"item_id", "name"}},
      {SyncEventType::DELETE, {"item_id", "is_deleted"}, {"item_id", "is_deleted"}},
      {SyncEventType::MOVE, {"item_id", "parent_item_id", "name"}, {"item_id", "parent_item_id", "name"}},
      {SyncEventType::LOCK_CHANGE, {"item_id", "lock_state"}, {"item_id"}},
  };
  // Both states set nothing but the id, so a full list such as the nine CREATE names shows that
  // unset fields are still part of the record.
  const QuarnItemState quarn({.item_id = QuarnNativeID{"9", ItemType::FILE}});
  const LocalItemState local({.item_id = 5});
  SyncEventUpdatedFieldsGenerator<QuarnSyncEventUpdatedFields> quarn_generator;
  SyncEventUpdatedFieldsGenerator<LocalSyncEventUpdatedFields> local_generator;
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(quarn_updated_field_names(c.type)), c.quarn) << c.type;
    EXPECT_EQ(names_of(local_updated_field_names(c.type)), c.local) << c.type;
    auto from_quarn = quarn.get_sync_event_updated_fields(c.type);
    auto from_local = local.get_sync_event_updated_fields(c.type);
    EXPECT_EQ(names_of(from_quarn->field_names()), c.quarn);
    EXPECT_EQ(names_of(from_local->field_names()), c.local);
    EXPECT_EQ(from_quarn->sync_event_type(), c.type);
    // Both calls return pointers; dereferencing them compares the records' contents, not their
    // addresses.
    EXPECT_EQ(*quarn_generator.generate_updated_fields(c.type, quarn), *from_quarn);
    EXPECT_EQ(*local_generator.generate_updated_fields(c.type, local), *from_local);
  }
  EXPECT_EQ(quarn.get_sync_event_updated_fields(SyncEventType::CREATE)->class_name(), "QuarnCreateUpdatedFields");
  EXPECT_EQ(local.get_sync_event_updated_fields(SyncEventType::LOCK_CHANGE)->class_name(),
            "LocalLockChangeUpdatedFields");
  EXPECT_THROW(quarn_generator.generate_updated_fields("UNKNOWN", quarn), NotImplementedError);
}

TEST(UpdatedFields, ValuesFromTheStateOrExplicitAndEquality) {
  const LocalItemState state({.item_id = 5, .parent_item_id = 1, .name = "a", .size = 3, .checksum = "c"});
  LocalEditUpdatedFields from_state(state);
  EXPECT_EQ(from_state.get(F::SIZE), FieldSlot(FieldValue(std::int64_t{3})));
  // EDIT lists native_id but the state never set it, so the slot exists and is empty; reading it
  // does not throw.
  EXPECT_TRUE(from_state.get(F::NATIVE_ID).is_empty());
  EXPECT_EQ(from_state.local_id(), 5);

  // Explicit values win over the state: size becomes 9 although the state says 3, and the checksum
  // becomes not changed although the state says "c".
  LocalEditUpdatedFields explicit_values(state, {{F::SIZE, FieldValue(std::int64_t{9})}, {F::CHECKSUM, NotChanged}});
  EXPECT_EQ(explicit_values.get(F::SIZE), FieldSlot(FieldValue(std::int64_t{9})));
  EXPECT_TRUE(explicit_values.get(F::CHECKSUM).is_not_changed());
  EXPECT_FALSE(from_state == explicit_values);
  // With size back at 3 and checksum at "c" the records are equal again, so equality depends on
  // the present values, not on how they were supplied. It also shows that the fields left out of
  // the map match those of from_state.
  explicit_values.set(F::SIZE, FieldValue(std::int64_t{3}));
  explicit_values.set(F::CHECKSUM, FieldValue(std::string("c")));
  EXPECT_TRUE(from_state == explicit_values);

  // Same values, different classes: not equal.
  LocalRenameUpdatedFields rename(state);
  // The explicit empty slot overrides the state's parent 1, which is why to_string below prints
  // None for it.
  LocalMoveUpdatedFields move(state, {{F::PARENT_ITEM_ID, FieldSlot()}});
  QuarnRenameUpdatedFields quarn_rename(QuarnItemState({.item_id = QuarnNativeID{"9", 0}, .name = "a"}));
  EXPECT_FALSE(static_cast<const FieldRecord&>(rename) == static_cast<const FieldRecord&>(move));
  EXPECT_EQ(quarn_rename.quarn_id(), "9");

  // owner_id is not in the local EDIT list, so the constructor throws where it could have dropped
  // the value silently.
  EXPECT_THROW(LocalEditUpdatedFields(state, {{F::OWNER_ID, FieldSlot()}}), AttributeError);
  // Each field is written with its own leading comma, the first one too, hence ": , item_id".
  EXPECT_EQ(move.to_string(), "LocalMoveUpdatedFields: , item_id: 5, parent_item_id: None, name: a");

  NoOpSyncEventUpdatedFields noop(FieldValue(std::int64_t{5}));
  EXPECT_EQ(names_of(noop.field_names()), Names{"item_id"});
  EXPECT_EQ(noop.to_string(), "NoOpSyncEventUpdatedFields: , item_id: 5");
  auto copy = move.clone();
  EXPECT_TRUE(*copy == move);
}

TEST(ApiParameters, BuiltFromTheNewSourceState) {
  const QuarnItemState folder({.item_id = QuarnNativeID{"7", ItemType::FOLDER},
                               .item_type = ItemType::FOLDER,
                               .parent_item_id = QuarnNativeID{"0", ItemType::FOLDER},
                               .name = "docs"});
  auto create = make_sync_event_api_parameters(SyncEventType::CREATE, folder);
  EXPECT_EQ(create->class_name(), "CreateSyncEventAPIParameters");
  EXPECT_EQ(names_of(create->field_names()), (Names{"name", "item_type", "parent_item_id", "checksum", "lock_state"}));
  // A folder without a checksum still yields parameters with an empty slot, whereas a missing name
  // is refused below.
  EXPECT_TRUE(create->get(F::CHECKSUM).is_empty());

  const QuarnItemState nameless({.item_id = QuarnNativeID{"7", ItemType::FOLDER},
                                 .item_type = ItemType::FOLDER,
                                 .parent_item_id = QuarnNativeID{"0", ItemType::FOLDER}});
  // A try block, not EXPECT_THROW, because the message must name the missing field; FAIL catches
  // the case where nothing is thrown.
  try {
    make_sync_event_api_parameters(SyncEventType::CREATE, nameless);
    FAIL();
  } catch (const AssertionError& error) {
    EXPECT_STREQ(error.what(), "Sync event parameter 'name' should be defined to allow execution on target fs");
  }

  const LocalItemState five({.item_id = 5, .parent_item_id = 1, .name = "a"});
  auto remove = make_sync_event_api_parameters(SyncEventType::DELETE, five);
  EXPECT_EQ(remove->to_string(), "DeleteSyncEventAPIParameters: , item_id: 5");
  auto move = make_sync_event_api_parameters(SyncEventType::MOVE, five);
  move->set(F::NAME, FieldValue(std::string("a (1)")));  // a name-in-use result renames before a retry
  EXPECT_EQ(move->get(F::NAME), FieldSlot(FieldValue(std::string("a (1)"))));
  // The rename touched only this record: one built afresh from the same state still has the name
  // "a".
  EXPECT_FALSE(*move == *make_sync_event_api_parameters(SyncEventType::MOVE, five));
  EXPECT_THROW(make_sync_event_api_parameters(SyncEventType::EDIT, LocalItemState()), AssertionError);
  EXPECT_NO_THROW(make_sync_event_api_parameters(SyncEventType::LOCK_CHANGE, five));
}

}  // namespace
}  // namespace quarn
