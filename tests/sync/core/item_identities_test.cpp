/*
 * Checks the small values that identify and classify items on both sides: native ids, item types,
 * syncability, move mismatches and adapter names. The tests do not build on each other's results.
 * Two of them touch shared settings: the configuration is overridden for one block only, while
 * registered adapter names are not removed at the end.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/item_syncability.h"
#include "util/item_type.h"
#include "util/native_id.h"

namespace quarn {
namespace {

// size() counts the elements of the id: inode and type, plus the creation time where it applies. A
// folder gets two elements although 1234 is passed for it as well.
TEST(NativeIds, CreationTimeOnlyForFilesAndPackagesWhenConfigured) {
  EXPECT_EQ(build_local_native_id(7, NativeItemType::FILE, 1234).size(), 3u);
  EXPECT_EQ(build_local_native_id(7, NativeItemType::PACKAGE, 1234).size(), 3u);
  EXPECT_EQ(build_local_native_id(7, NativeItemType::FOLDER, 1234).size(), 2u);
  // A file system without birth times: the id is built without the time.
  EXPECT_EQ(build_local_native_id(7, NativeItemType::FILE, std::nullopt).size(), 2u);
  {
    // The override ends with this block, so the ids built further down have three elements again.
    ScopedConfigurationOverride off("native_id.file_includes_creation_time_stamp", false);
    EXPECT_EQ(build_local_native_id(7, NativeItemType::FILE, 1234).size(), 2u);
  }
  // A reused inode with a new creation time is another item.
  EXPECT_NE(build_local_native_id(7, NativeItemType::FILE, 1234), build_local_native_id(7, NativeItemType::FILE, 99));
  EXPECT_EQ(build_local_native_id(7, NativeItemType::FILE, 1234), build_local_native_id(7, NativeItemType::FILE, 1234));
  EXPECT_EQ(to_string(build_local_native_id(7, NativeItemType::FILE, 1234)), "(7, 0, 1234)");
  // This is the largest unsigned 64-bit value; held as a signed number it would print as -1.
  EXPECT_EQ(to_string(build_local_native_id(18446744073709551615ull, NativeItemType::FOLDER, 1)),
            "(18446744073709551615, 1)");
  EXPECT_EQ(to_string(NativeID(build_quarn_native_id("123", ItemType::FOLDER))), "('123', 1)");
  EXPECT_EQ(build_quarn_native_id("123", ItemType::FILE).identifier(), "123");

  // Four entries give three ids: the two local ids 5 collapse into one, while the Quarn ids "5"
  // differ from each other by type and from the local id by side.
  std::unordered_set<ItemID> ids{ItemID(LocalItemID{5}), ItemID(QuarnItemID{"5", ItemType::FILE}),
                                 ItemID(QuarnItemID{"5", ItemType::FOLDER}), ItemID(LocalItemID{5})};
  EXPECT_EQ(ids.size(), 3u);
}

// The two mappings differ in strictness: the general one turns a lock into a file, the Quarn one
// refuses it.
TEST(ItemKinds, Translations) {
  EXPECT_EQ(get_item_type_from_native_item_type(NativeItemType::FOLDER), ItemType::FOLDER);
  for (int kind : {NativeItemType::FILE, NativeItemType::PACKAGE, NativeItemType::LOCK}) {
    EXPECT_EQ(get_item_type_from_native_item_type(kind), ItemType::FILE);
  }
  EXPECT_EQ(get_quarn_native_item_type_from_native_item_type(NativeItemType::PACKAGE), QuarnNativeItemType::FILE);
  EXPECT_EQ(get_quarn_native_item_type_from_native_item_type(NativeItemType::FOLDER), QuarnNativeItemType::FOLDER);
  try {
    get_quarn_native_item_type_from_native_item_type(NativeItemType::LOCK);
    // Reached only when nothing was thrown. The try block is used because the exact message is
    // checked, not just the type.
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "NativeItemType.LOCK is not a Quarn file system item type");
  }
  try {
    // An unknown number gets a different message from a known type that has no Quarn form, such as
    // LOCK.
    get_quarn_native_item_type_from_native_item_type(9);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "There is no NativeItemType -> QuarnNativeItemType mapping defined for NativeItemType 9");
  }
}

TEST(Syncability, ReasonsAndMerge) {
  SyncabilityValue plain = ItemSyncability::IGNORABLE;
  auto hidden = ItemSyncability::initialize_with_reason(ItemSyncability::IGNORABLE, "HIDDEN_ITEM");
  auto system = ItemSyncability::initialize_with_reason(ItemSyncability::IGNORABLE, "SYSTEM_ITEM");
  // A value without a reason matches one that has a reason, in either order, but two different
  // reasons do not match each other.
  EXPECT_EQ(hidden, plain);
  EXPECT_EQ(plain, hidden);
  EXPECT_NE(hidden, system);
  EXPECT_EQ(hidden.reason(), "HIDDEN_ITEM");
  // Without an explicit reason, the value's own name serves as the reason.
  EXPECT_EQ(ItemSyncability::initialize_with_reason(ItemSyncability::SYNCABLE).reason(), "SYNCABLE");
  EXPECT_THROW(SyncabilityValue("MAYBE"), ValueError);

  auto unsupported = ItemSyncability::initialize_with_reason(ItemSyncability::UNSUPPORTED, "UNSUPPORTED_NAME");
  SyncabilityValue syncable = ItemSyncability::SYNCABLE;
  SyncabilityValue syncable2 = ItemSyncability::SYNCABLE;
  // merge returns a reference to one of its arguments, so addresses show which one won. The
  // arguments are named variables because a reference to a temporary would dangle. UNSUPPORTED
  // beats IGNORABLE in either position.
  EXPECT_EQ(&ItemSyncability::merge(hidden, unsupported), &unsupported);  // the winner, with its reason
  EXPECT_EQ(&ItemSyncability::merge(syncable, hidden), &hidden);
  EXPECT_EQ(&ItemSyncability::merge(unsupported, hidden), &unsupported);
  // On a tie the first argument is returned.
  EXPECT_EQ(&ItemSyncability::merge(syncable, syncable2), &syncable);
}

// With both flags set, a difference in one part only is partial: p1, a against p1, b gives
// RENAME_ONLY. With the rename flag alone, the same difference is the entire change and gives
// FULL.
TEST(MoveVersionMismatch, Classification) {
  using M = MoveVersionMismatchType;
  std::optional<ItemID> p1 = ItemID(LocalItemID{1});
  std::optional<ItemID> p2 = ItemID(LocalItemID{2});
  std::optional<std::string> a = "a";
  std::optional<std::string> b = "b";
  EXPECT_EQ(M::get_version_mismatch_type(true, true, p1, a, p1, b), M::RENAME_ONLY);
  EXPECT_EQ(M::get_version_mismatch_type(true, true, p1, a, p2, a), M::MOVE_ONLY);
  EXPECT_EQ(M::get_version_mismatch_type(true, true, p1, a, p2, b), M::FULL);
  EXPECT_EQ(M::get_version_mismatch_type(false, true, p1, a, p1, b), M::FULL);  // a rename alone
  EXPECT_EQ(M::get_version_mismatch_type(true, false, p1, a, p2, a), M::FULL);  // a move alone
  for (bool move : {false, true}) {
    for (bool rename : {false, true}) EXPECT_EQ(M::get_version_mismatch_type(move, rename, p1, a, p1, a), M::NONE);
  }
  // Without a move or rename there is no mismatch, even though parent and name both differ.
  EXPECT_EQ(M::get_version_mismatch_type(false, false, p1, a, p2, b), M::NONE);
}

TEST(AdapterNames, RegisteredAndUnnamed) {
  set_adapter_names({{"local_4", "Local"}, {"quarn_7", "Quarn"}});
  EXPECT_EQ(get_adapter_name("local_4"), "Local");
  EXPECT_EQ(get_adapter_name("quarn_7"), "Quarn");
  EXPECT_EQ(get_adapter_name("quarn_9"), "Unnamed adapter quarn_9");
  // A second registration replaces the name of its own key and keeps the rest: "Quarn" is still
  // listed below although this map does not mention it.
  set_adapter_names({{"local_4", "Local side"}});
  EXPECT_EQ(get_adapter_name("local_4"), "Local side");
  auto names = get_all_adapter_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "Quarn"), names.end());
}

}  // namespace
}  // namespace quarn
