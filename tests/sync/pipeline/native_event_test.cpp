/*
 * Checks the two types that describe a change of a native item: NativeEvent, built from an event
 * type with a new and an old state, and NativeItemChange, built from a state and options. The
 * tests cover when delete marks are accepted, when an old native id becomes free, and what
 * equality, hashing and the printed text take into account. The fixture's two states are the same
 * file, id 10, once live and once deleted.
 */
#include "sync/pipeline/native_event.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop_utils/errors.h"
#include "sync/monitor/native_item_change.h"
#include "support/native_state_samples.h"
#include "util/sync_event_type.h"

namespace quarn {
namespace {

using test_support::file_native_id;
using test_support::folder_native_id;
using test_support::local_native_state;

class NativeEventTest : public ::testing::Test {
 protected:
  NativeEventTest() { tracking_number::configure(8); }

  NativeStatePtr file_ = local_native_state(file_native_id(10), folder_native_id(1), "a.txt");
  NativeStatePtr deleted_ = local_native_state(file_native_id(10), folder_native_id(1), "a.txt", true);
};

// Returns the message of a ValueError, or "no error" when f returns normally, so that a missing
// throw shows up as a failed find(). Other exception types pass through to gtest.
template <typename F>
std::string value_error_of(F&& f) {
  try {
    f();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "no error";
}

TEST_F(NativeEventTest, OnlyADeleteTakesTheDeleteMarksAndItsSetMustHoldItself) {
  NativeEvent move(SyncEventType::MOVE, file_, file_, false);
  EXPECT_NE(value_error_of([&] { move.mark_as_top_level_delete({file_native_id(10)}); })
                .find("a non-deleted native event cannot be a top-level delete"),
            std::string::npos);
  EXPECT_NE(value_error_of([&] { move.mark_as_recursive_delete(); })
                .find("a non-deleted native event cannot be a recursive delete"),
            std::string::npos);
  NativeEvent deletion(SyncEventType::DELETE, deleted_, file_, false);
  // The event is about id 10, so a set of only id 11 is refused. The refused call must leave the
  // event unmarked, which the next check verifies.
  EXPECT_NE(value_error_of([&] { deletion.mark_as_top_level_delete({file_native_id(11)}); })
                .find("The set of items to delete should include itself"),
            std::string::npos);
  EXPECT_FALSE(deletion.is_top_level_delete());
  deletion.mark_as_top_level_delete({file_native_id(10), file_native_id(11)});
  EXPECT_TRUE(deletion.is_top_level_delete());
  EXPECT_EQ(deletion.native_items_to_delete_for_top_level_delete()->size(), 2U);
  // The two marks do not exclude each other: this event is already a top-level delete.
  deletion.mark_as_recursive_delete();
  EXPECT_TRUE(deletion.is_recursive_delete());
}

TEST_F(NativeEventTest, FreesOldNativeIdForADeleteAndAnAtomicSave) {
  const NativeStatePtr replaced = local_native_state(file_native_id(12), folder_native_id(1), "a.txt");
  EXPECT_TRUE(NativeEvent(SyncEventType::DELETE, deleted_, file_, false).frees_old_native_id());
  // The old state has id 10 and the new one id 12 under the same name and parent, as an atomic
  // save leaves them, so id 10 is free. The edit below keeps id 10 and frees nothing.
  EXPECT_TRUE(NativeEvent(SyncEventType::EDIT, replaced, file_, false).frees_old_native_id());
  EXPECT_FALSE(NativeEvent(SyncEventType::EDIT, file_, file_, false).frees_old_native_id());
  EXPECT_FALSE(NativeEvent(SyncEventType::CREATE, file_, nullptr, false).frees_old_native_id());
  EXPECT_TRUE(NativeEvent(SyncEventType::CREATE, file_, nullptr, false).targets_a_file());
}

TEST_F(NativeEventTest, EqualityIgnoresTrackingNumberAndTime) {
  NativeEvent a(SyncEventType::EDIT, file_, file_, false);
  NativeEvent b(SyncEventType::EDIT, file_, file_, false, UtcTime::min() + std::chrono::seconds(5));
  EXPECT_NE(a.tracking_number(), b.tracking_number());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == NativeEvent(SyncEventType::EDIT, file_, file_, true));
  // Events that compare equal must hash alike, so the hash has to leave out the tracking number
  // and the time too.
  EXPECT_EQ(std::hash<NativeEvent>()(a), std::hash<NativeEvent>()(b));
  EXPECT_NE(a.to_string().find("shares_location: False"), std::string::npos);
}

TEST_F(NativeEventTest, ANativeItemChangeTakesDeleteMarksOnlyForADeletedStateAndAlwaysHoldsItsOwnId) {
  NativeItemChange live(file_);
  EXPECT_NE(value_error_of([&] { live.mark_as_top_level_delete(); }).find("a non-deleted state cannot be a top-level delete"),
            std::string::npos);
  EXPECT_NE(value_error_of([&] { live.mark_as_recursive_delete(); }).find("a non-deleted state cannot be a recursive delete"),
            std::string::npos);
  NativeItemChange gone(deleted_);
  gone.mark_as_top_level_delete();
  EXPECT_EQ(gone.native_items_to_delete_for_top_level_delete(), std::optional<std::set<NativeID>>({file_native_id(10)}));
  NativeItemChange gone_with_children(deleted_);
  // Where NativeEvent refuses a set without its own id, the change adds it: {20} becomes {10, 20}.
  gone_with_children.mark_as_top_level_delete(std::set<NativeID>{file_native_id(20)});
  EXPECT_EQ(gone_with_children.native_items_to_delete_for_top_level_delete(),
            std::optional<std::set<NativeID>>({file_native_id(10), file_native_id(20)}));
  EXPECT_FALSE(gone == gone_with_children);
  EXPECT_TRUE(NativeItemChange(file_) == NativeItemChange(file_));
  // The old state is printed only if the change has one.
  EXPECT_EQ(NativeItemChange(file_).to_string().find("old_native_state"), std::string::npos);
  EXPECT_NE(NativeItemChange(file_, {.old_native_state = file_}).to_string().find("; old_native_state: ("),
            std::string::npos);
}

}  // namespace
}  // namespace quarn
