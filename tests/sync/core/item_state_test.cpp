/*
 * Checks the item states of both sides: equality, text form, field access by name and copies with
 * changes. States behave as values: a copy can be made from a lambda, another state, updated
 * fields or a list of field changes, and the original stays as it was. The tests start from the
 * local_file and quarn_file samples, so expected values that a test does not set itself come from
 * there.
 */
#include "sync/core/item_state.h"

#include <gtest/gtest.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "support/item_state_samples.h"
#include "sync/core/sync_event_updated_fields.h"
#include "util/item_type.h"

namespace quarn {
namespace {

using test_support::local_file;
using test_support::quarn_file;

using F = ItemStateField;

// Each row alters at most one field of the same base state, so a failing row points at its field.
// Three altered rows still count as equal: a NotChanged name, and SYNCABLE with or without a
// reason.
TEST(ItemStateEquality, Table) {
  const LocalItemState base = local_file();
  struct Case {
    const char* what;
    LocalItemState other;
    bool equal;
  };
  const Case cases[] = {
      {"identical", local_file(), true},
      {"NotChanged name", base.copy_with_changes([](auto& f) { f.name = NotChanged; }), true},
      {"other name", base.copy_with_changes([](auto& f) { f.name = "b.txt"; }), false},
      {"empty name", base.copy_with_changes([](auto& f) { f.name = std::nullopt; }), false},
      {"SYNCABLE stored as empty",
       base.copy_with_changes([](auto& f) { f.internal_syncability = SyncabilityValue(ItemSyncability::SYNCABLE); }),
       true},
      {"SYNCABLE with a reason",
       base.copy_with_changes([](auto& f) {
         // Even with a reason attached, SYNCABLE compares equal to the base state, whose
         // syncability is empty.
         f.internal_syncability = ItemSyncability::initialize_with_reason(ItemSyncability::SYNCABLE, "SYNCABLE");
       }),
       true},
      {"IGNORABLE", base.copy_with_changes([](auto& f) { f.internal_syncability = SyncabilityValue("IGNORABLE"); }),
       false},
      {"other size", base.copy_with_changes([](auto& f) { f.size = 11; }), false},
      {"other parent", base.copy_with_changes([](auto& f) { f.parent_item_id = 3; }), false},
      {"deleted", base.copy_with_changes([](auto& f) { f.is_deleted = true; }), false},
      {"other checksum", base.copy_with_changes([](auto& f) { f.checksum = "abd"; }), false},
      {"other native id", base.copy_with_changes([](auto& f) { f.native_id = LocalNativeID{77, 0, 1}; }), false},
      {"other modification time", base.copy_with_changes([](auto& f) { f.content_updated_at = 2001; }), false},
      {"other item id", base.copy_with_changes([](auto& f) { f.item_id = 6; }), false},
      {"folder", base.copy_with_changes([](auto& f) { f.item_type = ItemType::FOLDER; }), false},
      {"no item type", base.copy_with_changes([](auto& f) { f.item_type = std::nullopt; }), false},
  };
  for (const auto& c : cases) {
    // Both orders are checked because a marker such as NotChanged may sit on either side of the
    // comparison.
    EXPECT_EQ(base == c.other, c.equal) << c.what;
    EXPECT_EQ(c.other == base, c.equal) << c.what;
  }
  // SYNCABLE is dropped when the state is built, not merely skipped by the comparison: the
  // accessor finds nothing.
  EXPECT_FALSE(base.copy_with_changes([](auto& f) { f.internal_syncability = SyncabilityValue("SYNCABLE"); })
                   .internal_syncability()
                   .has_value());

  // Syncability values with different reasons make different states; without a reason they match.
  auto hidden = base.copy_with_changes([](auto& f) {
    f.internal_syncability = ItemSyncability::initialize_with_reason("IGNORABLE", "HIDDEN_ITEM");
  });
  auto system = base.copy_with_changes([](auto& f) {
    f.internal_syncability = ItemSyncability::initialize_with_reason("IGNORABLE", "SYSTEM_ITEM");
  });
  auto plain = base.copy_with_changes([](auto& f) { f.internal_syncability = SyncabilityValue("IGNORABLE"); });
  EXPECT_NE(hidden, system);
  EXPECT_EQ(hidden, plain);

  // States of the two sides are never equal; cloud states compare owner and lock too.
  const QuarnItemState cloud = quarn_file();
  // The casts make the comparison go through the common base type, where states of different sides
  // can meet.
  EXPECT_FALSE(static_cast<const ItemState&>(base) == static_cast<const ItemState&>(cloud));
  EXPECT_NE(cloud, cloud.copy_with_changes([](auto& f) { f.owner_id = "u3"; }));
  EXPECT_NE(cloud, cloud.copy_with_changes([](auto& f) { f.lock_state = std::nullopt; }));
  // The size is not part of the hash, so 10 and 1 give the same value. Unequal states may share a
  // hash, but equal states must, which matters when a field is added to it.
  EXPECT_EQ(cloud.hash(), quarn_file().copy_with_changes([](auto& f) { f.size = 1; }).hash());
}

TEST(ItemState, TextFormAccessorsAndRelations) {
  const LocalItemState state = local_file();
  // The text is compared whole, so the order of the fields and the spellings None and False are
  // fixed too.
  EXPECT_EQ(state.to_string(),
            "LocalItemState, item_id: 5, item_type: 0, parent_item_id: 0, name: a.txt, size: 10, is_deleted: False, "
            "internal_syncability: None, checksum: abc, content_created_at: 1234, content_updated_at: 2000, "
            "native_id: (77, 0, 1234)");
  EXPECT_EQ(fmt::format("{}", quarn_file()),
            "QuarnItemState, item_id: ('9', 0), item_type: 0, parent_item_id: ('123', 1), name: a.txt, size: 10, "
            "is_deleted: False, internal_syncability: None, checksum: abc, owner_id: u1, "
            "lock_state: LockState(lock_id='L1', owner_id='u2')");
  // The stored syncability is empty, shown as None above; this accessor turns the empty value into
  // SYNCABLE.
  EXPECT_EQ(state.syncability(), ItemSyncability::SYNCABLE);
  EXPECT_EQ(state.location().first, ItemID(LocalItemID{0}));
  EXPECT_EQ(quarn_file().quarn_id(), "9");

  LocalItemState only_id({.item_id = 3});
  auto defined = only_id.get_defined_fields();
  // ASSERT ends the test on a wrong count, before the first element is read. Fields without a
  // value are not listed, which leaves only the item id.
  ASSERT_EQ(defined.size(), 1u);
  EXPECT_EQ(defined[0].first, F::ITEM_ID);
  // The owner belongs to the Quarn side, so asking a local state for it is an error and not an
  // empty answer.
  EXPECT_THROW(state.get_field("owner_id"), AttributeError);

  LocalItemState root({.item_id = 0});
  // The sample's parent id is 0, which is the item id of root. A state without an item id is not
  // its parent.
  EXPECT_TRUE(root.is_parent_of(state));
  EXPECT_FALSE(state.is_parent_of(root));
  EXPECT_FALSE(LocalItemState().is_parent_of(state));
  // The ids 3 and 5 differ, so the answer is false. A null pointer or a state without an id breaks
  // a precondition and raises an AssertionError instead.
  EXPECT_TRUE(state.is_same_item(&only_id) == false);
  EXPECT_TRUE(state.is_same_item(&state));
  EXPECT_THROW(state.is_same_item(nullptr), AssertionError);
  LocalItemState no_id;
  EXPECT_THROW(state.is_same_item(&no_id), AssertionError);

  EXPECT_TRUE(state.is_valid_item_id(LocalItemID{1}));
  // An id is valid only for its own side. A Quarn id must also have a fitting type: FOLDER is
  // accepted and LOCK is not.
  EXPECT_FALSE(state.is_valid_item_id(QuarnItemID{"1", 0}));
  EXPECT_TRUE(quarn_file().is_valid_item_id(QuarnItemID{"1", ItemType::FOLDER}));
  EXPECT_FALSE(quarn_file().is_valid_item_id(QuarnItemID{"1", NativeItemType::LOCK}));
}

TEST(ItemState, CopiesWithChanges) {
  const LocalItemState state = local_file();
  // From another state: only its non-empty fields are taken.
  auto changed = state.copy_with_changes_from_item_state(LocalItemState({.name = "b.txt", .size = 20}));
  // The copy comes back through the base type. This reference cast throws if the copy is not a
  // local state, so the kind must have been kept.
  const auto& local = dynamic_cast<const LocalItemState&>(*changed);
  EXPECT_EQ(local.name(), std::string("b.txt"));
  EXPECT_EQ(local.size(), 20);
  EXPECT_EQ(local.checksum(), "abc");
  EXPECT_EQ(local.local_id(), 5);

  // From updated fields: NotChanged keeps, empty clears.
  LocalMoveUpdatedFields move(state, {{F::NAME, NotChanged}, {F::PARENT_ITEM_ID, FieldValue(std::int64_t{8})}});
  auto moved = state.copy_with_changes_from_updated_fields(move);
  EXPECT_EQ(moved->name(), std::string("a.txt"));
  EXPECT_EQ(moved->parent_item_id(), ItemID(LocalItemID{8}));
  // A default FieldSlot is the empty value, not NotChanged, so the checksum is cleared instead of
  // kept.
  LocalEditUpdatedFields edit(state, {{F::CHECKSUM, FieldSlot()}});
  EXPECT_FALSE(state.copy_with_changes_from_updated_fields(edit)->checksum().has_value());

  QuarnItemState cloud = quarn_file();
  QuarnMoveUpdatedFields rename(cloud, {{F::PARENT_ITEM_ID, NotChanged}, {F::NAME, FieldValue(std::string("b"))}});
  auto renamed = cloud.copy_with_changes_from_updated_fields(rename);
  // Equal to a copy that changes the name alone, which shows that the NotChanged parent was kept.
  EXPECT_EQ(*renamed, cloud.copy_with_changes([](auto& f) { f.name = "b"; }));

  // The source is untouched, and a wrong kind of value is refused.
  EXPECT_EQ(state, local_file());
  // The error type tells the two mistakes apart: text for a size is a TypeError, while a field
  // that local states do not have is an AttributeError.
  EXPECT_THROW(state.copy_with_field_changes({{F::SIZE, FieldValue(std::string("big"))}}), TypeError);
  EXPECT_THROW(state.copy_with_field_changes({{F::OWNER_ID, FieldValue(std::string("u"))}}), AttributeError);
  // The item type travels by name as its integer and comes back as a member; other integers are refused.
  EXPECT_EQ(state.get_field(F::ITEM_TYPE), FieldSlot(FieldValue(std::int64_t{0})));
  EXPECT_EQ(state.copy_with_field_changes({{F::ITEM_TYPE, FieldValue(std::int64_t{1})}})->item_type(), ItemType::FOLDER);
  EXPECT_THROW(state.copy_with_field_changes({{F::ITEM_TYPE, FieldValue(std::int64_t{2})}}), TypeError);

  // Fake content: no real scan will match it.
  auto fake = state.copy_with_field_changes(state.generate_fake_content_fields());
  const auto& fake_local = dynamic_cast<const LocalItemState&>(*fake);
  // On the local side the modification time moves from 2000 to 2001 and the checksum is cleared.
  // The Quarn side keeps a checksum but appends a 0, so abc becomes abc0.
  EXPECT_EQ(fake_local.content_updated_at(), 2001);
  EXPECT_FALSE(fake_local.checksum().has_value());
  auto cloud_fake = cloud.copy_with_field_changes(cloud.generate_fake_content_fields());
  EXPECT_EQ(cloud_fake->checksum(), "abc0");
}

TEST(QuarnItemState, PopulationAndOwnerChecks) {
  EXPECT_NO_THROW(quarn_file().quarn_assert_all_fields_are_populated("before upload"));
  // Two fields are emptied at once because the message has to list all the missing ones together,
  // not stop at the first.
  auto partial = quarn_file().copy_with_changes([](auto& f) {
    f.size = std::nullopt;
    f.checksum = std::nullopt;
  });
  try {
    partial.quarn_assert_all_fields_are_populated("before upload");
    FAIL();
  } catch (const AssertionError& error) {
    std::string text = error.what();
    // rfind with position 0 can match only at the start, so this tests for a prefix. The order
    // size, then checksum is part of the expected text.
    EXPECT_EQ(text.rfind("['size', 'checksum'] fields are not populated for QuarnItemState", 0), 0u) << text;
    EXPECT_NE(text.find("before upload"), std::string::npos);
  }
  EXPECT_NO_THROW(quarn_file().validate_owner_id());
  // A missing owner and an empty one are refused alike.
  EXPECT_THROW(quarn_file().copy_with_changes([](auto& f) { f.owner_id = std::nullopt; }).validate_owner_id(),
               AssertionError);
  EXPECT_THROW(quarn_file().copy_with_changes([](auto& f) { f.owner_id = ""; }).validate_owner_id(), AssertionError);
}

}  // namespace
}  // namespace quarn
