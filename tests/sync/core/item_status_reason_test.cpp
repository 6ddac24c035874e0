/*
 * Checks the lookup from sync failure reasons to item status reasons, the display text of the sync
 * statuses, and the text, equality and hash of the permission notification. The mapping is checked
 * from both ends: its rows are tested for known and unrepeated names, then the failure enum is
 * walked to find reasons without a row. The tests share no fixture or state, so they can run in
 * any order.
 */
#include "sync/core/item_status_reason.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop_utils/errors.h"
#include "sync/core/sync_failure_reason.h"

namespace quarn {
namespace {

TEST(ItemStatusReasonTest, EveryFailureReasonButUserConsentHasAStatusReason) {
  std::set<std::string_view> mapped;
  for (const auto& row : FAILURE_REASON_TO_STATUS_REASON) {
    EXPECT_TRUE(enum_contains<SyncFailureReason>(row.failure_reason)) << row.failure_reason;
    EXPECT_TRUE(enum_contains<ItemStatusReason>(row.item_status_reason)) << row.item_status_reason;
    EXPECT_TRUE(mapped.insert(row.failure_reason).second) << "twice: " << row.failure_reason;
  }
  for (std::string_view reason : enum_values<SyncFailureReason>()) {
    // Membership must be exactly the opposite of being USER_CONSENT_REQUIRED: a new failure reason
    // without a row fails here, and so does a row for user consent.
    EXPECT_EQ(mapped.contains(reason), reason != SyncFailureReason::USER_CONSENT_REQUIRED) << reason;
  }
  EXPECT_EQ(enum_size<ItemStatusReason>(), 41u);
  EXPECT_EQ(status_reason_for_failure_reason(SyncFailureReason::COMMUNICATION_ERROR), ItemStatusReason::NETWORK_ERROR);
  EXPECT_EQ(status_reason_for_failure_reason(SyncFailureReason::ITEM_NAME_TOO_LONG), ItemStatusReason::UNSUPPORTED_NAME);
  EXPECT_EQ(status_reason_for_failure_reason(SyncFailureReason::OPPOSITE_ITEM_DELETED), ItemStatusReason::PERMISSION_ERROR);
  EXPECT_EQ(status_reason_for_failure_reason(SyncFailureReason::NONE), ItemStatusReason::SYNCABLE);
  // The one reason without a row throws instead of falling back to a general status reason.
  EXPECT_THROW(status_reason_for_failure_reason(SyncFailureReason::USER_CONSENT_REQUIRED), KeyError);
}

TEST(ItemStatusReasonTest, HumanReadableSyncStatuses) {
  EXPECT_EQ(human_readable_item_sync_status(ItemSyncStatus::SYNCED), "Synced");
  EXPECT_EQ(human_readable_item_sync_status(ItemSyncStatus::PENDING), "Pending");
  EXPECT_EQ(human_readable_item_sync_status(ItemSyncStatus::PROBLEM), "Problem");
  EXPECT_EQ(human_readable_item_sync_status(ItemSyncStatus::IGNORED), "Ignored");
  EXPECT_THROW(human_readable_item_sync_status(4), ValueError);
}

TEST(ItemStatusReasonTest, PermissionDeniedNotificationValues) {
  const PermissionDeniedNotification rename(ProblemAction::RENAME, "a.txt", "b.txt", "docs");
  EXPECT_EQ(rename.to_string(), "PermissionDeniedNotification(permission denied for RENAME of a.txt/b.txt in docs)");
  EXPECT_EQ(rename, PermissionDeniedNotification(ProblemAction::RENAME, "a.txt", "b.txt", "docs"));
  // Only the action differs, so the hash has to take it in.
  EXPECT_NE(rename.hash(), PermissionDeniedNotification(ProblemAction::MOVE, "a.txt", "b.txt", "docs").hash());
  EXPECT_FALSE(rename == PermissionDeniedNotification(ProblemAction::RENAME, "a.txt", "b.txt", "other"));
  EXPECT_THROW(PermissionDeniedNotification("COPY", "a", "b", "c"), ValueError);
}

}  // namespace
}  // namespace quarn
