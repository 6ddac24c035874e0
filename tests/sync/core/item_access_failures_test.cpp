/*
 * Checks how exceptions thrown inside a sync operation become failed results, and how an ignored
 * event changes the record of the opposite item. The first tests hand parse_item_access_exceptions
 * a lambda that throws, then compare the reason, the source side and the error info of the
 * returned FSAPIResult. File system errors carry the local side as source, lookup errors the side
 * that the caller passed in. The fixture at the end persists two synced pairs in a last-sync store
 * and applies the updated fields computed for an event to a copy of the opposite state.
 */
#include "sync/core/item_access_failures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "platform/item_does_not_exist.h"
#include "platform/temp_folder_provider.h"
#include "support/log_capture.h"
#include "sync/core/fs_shadow.h"
#include "sync/core/ignored_sync_result_updated_fields.h"
#include "sync/core/result_test_support.h"

namespace quarn {
namespace {

using R = SyncFailureReason;

// A kind of permission error that the table does not list itself.
class ACLDeniedError final : public FSPermissionDeniedError {
 public:
  // The kind 1000 is cast in, so the lookup has no entry for it. Deriving from
  // FSPermissionDeniedError does not lend this class that error's reason: the table below expects
  // UNEXPECTED_ERROR, not PERMISSION_ERROR.
  ACLDeniedError() : FSPermissionDeniedError(static_cast<FSErrorKind>(1000), {}, "ACL denied: %(path)s") {}
};

// Keeps the operation and path the same so that only the errno varies between cases. No message is
// set here; a case that needs both adds it afterwards.
FSErrorInfo with_errno(int error_number) {
  FSErrorInfo info;
  info.opname = "read";
  info.path = "a.txt";
  info.error_number = error_number;
  return info;
}

struct FSErrorCase {
  std::string label;
  // A function that throws, not a stored exception: rethrowing through a base reference would copy
  // only the base part and lose the exact type that the mapping depends on.
  std::function<void()> raise;
  std::string_view reason;
};

// The exact kind decides, not the class hierarchy: TempFolderCreationError is a path error yet has
// its own reason, and a bare FSResourceError gives UNEXPECTED_ERROR. The errno helps where the
// kind has no reason itself: EIO turns FSOperationFailedError into COMMUNICATION_ERROR while
// EACCES leaves it unexpected.
TEST(ParseItemAccessExceptionsTest, AFileSystemErrorBecomesTheReasonOfItsExactKindWithTheLocalSideAsSource) {
  const std::vector<FSErrorCase> cases = {
      {"FSPathError", [] { throw FSPathError(); }, R::ITEM_NAME_NOT_VALID},
      {"FSInvalidCharsInPathError", [] { throw FSInvalidCharsInPathError(); }, R::ITEM_NAME_NOT_VALID},
      {"TempFolderCreationError (a path error)", [] { throw TempFolderCreationError(); },
       R::SYNC_TEMP_FOLDER_CREATE_FAILURE},
      {"FSStorageSpaceError", [] { throw FSStorageSpaceError(); }, R::QUOTA_EXCEEDED},
      {"FSPermissionDeniedError", [] { throw FSPermissionDeniedError(); }, R::PERMISSION_ERROR},
      {"an unlisted kind of permission error", [] { throw ACLDeniedError(); }, R::UNEXPECTED_ERROR},
      {"FSOperationTimeoutError", [] { throw FSOperationTimeoutError(); }, R::COMMUNICATION_ERROR},
      {"FSNoMetaError", [] { throw FSNoMetaError(); }, R::COMMUNICATION_ERROR},
      {"FSNoPathURLError", [] { throw FSNoPathURLError(); }, R::COMMUNICATION_ERROR},
      {"FSResourceNotFoundError", [] { throw FSResourceNotFoundError(); }, R::ITEM_NOT_FOUND},
      {"FSResourceInvalidError", [] { throw FSResourceInvalidError(); }, R::VERSION_MISMATCH},
      {"FSDestinationExistsError", [] { throw FSDestinationExistsError(); }, R::ITEM_NAME_IN_USE},
      {"FSDirectoryNotEmptyError", [] { throw FSDirectoryNotEmptyError(); }, R::FOLDER_NOT_EMPTY},
      {"FSParentDirectoryMissingError", [] { throw FSParentDirectoryMissingError(); }, R::ITEM_NOT_FOUND},
      {"FSResourceLockedError", [] { throw FSResourceLockedError(); }, R::ITEM_LOCKED},
      {"BadDigest", [] { throw BadDigest(); }, R::BAD_DIGEST},
      {"FSResourceError itself", [] { throw FSResourceError(); }, R::UNEXPECTED_ERROR},
      {"FSUnsupportedError", [] { throw FSUnsupportedError(); }, R::UNEXPECTED_ERROR},
      {"FSOperationFailedError with EIO", [] { throw FSOperationFailedError(with_errno(EIO)); }, R::COMMUNICATION_ERROR},
      {"FSOperationFailedError with EACCES", [] { throw FSOperationFailedError(with_errno(EACCES)); },
       R::UNEXPECTED_ERROR},
      {"a permission error with EIO (its own kind wins)", [] { throw FSPermissionDeniedError(with_errno(EIO)); },
       R::PERMISSION_ERROR},
      {"the Mac message of a missing file",
       [] {
         FSErrorInfo info;
         // The escapes are the UTF-8 bytes of curly quotes and a curly apostrophe. The literal is
         // split after \x9C because a hex escape takes every hex digit that follows, so the a of
         // a.txt would otherwise be read as part of it.
         info.msg = "The file \xE2\x80\x9C" "a.txt\xE2\x80\x9D couldn\xE2\x80\x99t be opened because there is no such file.";
         // Thrown as the plain base class without an errno, so the message text is what leads to
         // ITEM_NOT_FOUND.
         throw FileSystemError(info);
       },
       R::ITEM_NOT_FOUND},
      {"EIO wins over the Mac message",
       [] {
         // Both signals are present: the errno points to COMMUNICATION_ERROR and the message to
         // ITEM_NOT_FOUND. The errno takes precedence.
         FSErrorInfo info = with_errno(EIO);
         info.msg = "couldn\xE2\x80\x99t be opened because there is no such file.";
         throw FSOperationFailedError(info);
       },
       R::COMMUNICATION_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The caller names "Quarn" as its side, yet the source expected below is "Local": a file
    // system error overrides the name passed in.
    const FSAPIResult result = parse_item_access_exceptions("upload", std::string("Quarn"), [&]() -> FSAPIResult {
      c.raise();
      // Reached only if raise returns without throwing. The result would then be a success and the
      // first check below would fail.
      return FSAPIResult(true);
    });
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.failure_reason(), c.reason);
    EXPECT_EQ(result.failure_source_fs_name(), std::optional<std::string>("Local"));
    // ASSERT ends the test on an empty optional, because the next line dereferences it.
    ASSERT_TRUE(result.error_info().has_value());
    EXPECT_TRUE(std::holds_alternative<ExcInfo>(*result.error_info()));
  }
}

// ACLDeniedError has no reason of its own and so takes the unexpected path. The capture has to
// exist before the call to see the message, and the returned result is dropped because only the
// log matters here.
TEST(ParseItemAccessExceptionsTest, AnUnexpectedFileSystemErrorIsLoggedAsAWarningNamingTheOperation) {
  test_support::LogCapture capture;
  parse_item_access_exceptions("rename_item", std::nullopt, []() -> FSAPIResult { throw ACLDeniedError(); });
  EXPECT_TRUE(capture.contains("rename_item produced an unexpected file system error"));
}

struct LookupCase {
  std::string label;
  std::function<void()> raise;
  std::string_view reason;
};

// Deleted and not found are kept apart: ItemDoesNotExist and NativeStateDoesNotExist give
// ITEM_DELETED, while the ItemNotFound errors and PathNotFound give ITEM_NOT_FOUND. A missing
// parent has a reason of its own.
TEST(ParseItemAccessExceptionsTest, ALookupErrorBecomesItsReasonWithTheCallersSideAsSource) {
  const std::vector<LookupCase> cases = {
      {"ItemDoesNotExist", [] { throw ItemDoesNotExist("gone"); }, R::ITEM_DELETED},
      {"NativeStateDoesNotExist", [] { throw NativeStateDoesNotExist("gone"); }, R::ITEM_DELETED},
      {"ItemNotFound", [] { throw logical_item_shadow::ItemNotFound("x"); }, R::ITEM_NOT_FOUND},
      {"ItemNotFoundNoItem", [] { throw logical_item_shadow::ItemNotFoundNoItem("x"); }, R::ITEM_NOT_FOUND},
      {"ItemNotFoundMultipleItems", [] { throw logical_item_shadow::ItemNotFoundMultipleItems("x"); },
       R::ITEM_NOT_FOUND},
      {"PathNotFound", [] { throw logical_item_shadow::PathNotFound("x"); }, R::ITEM_NOT_FOUND},
      {"ParentItemDoesNotExist", [] { throw ParentItemDoesNotExist("x"); }, R::PARENT_ITEM_DELETED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const FSAPIResult result = parse_item_access_exceptions("download", std::string("Quarn"), [&]() -> FSAPIResult {
      c.raise();
      return FSAPIResult(true);
    });
    EXPECT_EQ(result.failure_reason(), c.reason);
    EXPECT_EQ(result.failure_source_fs_name(), std::optional<std::string>("Quarn"));
    // Unlike the file system errors above, a lookup error leaves no exception info in the result.
    EXPECT_FALSE(result.error_info().has_value());
  }
}

// Errors outside the two groups above must reach the caller with their type intact instead of
// being turned into failed results. A result that the operation returns by itself, even a failed
// one, comes back equal.
TEST(ParseItemAccessExceptionsTest, OtherErrorsAndResultsPassThroughUnchanged) {
  EXPECT_THROW(parse_item_access_exceptions("x", std::nullopt, []() -> FSAPIResult { throw std::logic_error("bug"); }),
               std::logic_error);
  EXPECT_THROW(
      parse_item_access_exceptions("x", std::nullopt, []() -> FSAPIResult { throw AssertionError("broken"); }),
      AssertionError);
  const FSAPIResult failed(false, R::QUOTA_EXCEEDED);
  EXPECT_EQ(parse_item_access_exceptions("x", std::nullopt, [&] { return failed; }), failed);
}

// ---- Ignored results over a real last-sync item store.

class IgnoredUpdatedFieldsTest : public test_support::ResultFixture {
 protected:
  // Local folder 1 (docs) is paired with Quarn item "10", and local file 2 (a.txt) with Quarn item
  // "11". The folder serves as the new parent in the move case.
  IgnoredUpdatedFieldsTest() {
    test_support::persist_synced_pair(*lsis_, test_support::kLocal, test_support::kQuarn, 1,
                                      LocalNativeID{501, NativeItemType::FOLDER}, 0, "docs", "10", "0", ItemType::FOLDER);
    test_support::persist_synced_pair(*lsis_, test_support::kLocal, test_support::kQuarn, 2,
                                      LocalNativeID{502, NativeItemType::FILE, 1}, 0, "a.txt", "11", "0", ItemType::FILE);
  }
  std::shared_ptr<const ItemState> target() const {
    return lsis_->get_opposite_item_state_by_item_id(test_support::kLocal, ItemID(LocalItemID(2)));
  }
  // Computes the fields that the ignored event would change and applies them to a copy. Nothing is
  // written back here, so each case starts from the same record.
  std::shared_ptr<const ItemState> after(const SyncEvent& event) const {
    auto fields = ignored_sync_result_updated_fields(event, target(), *lsis_);
    return target()->copy_with_changes_from_updated_fields(*fields);
  }
};

// A lock change leaves the target record equal to what it was, and a create is refused with an
// AssertionError even though item 2 has a target record here.
TEST_F(IgnoredUpdatedFieldsTest, EachEventTypeGivesTheTargetRecordItWouldHaveHadAfterTheEvent) {
  using test_support::LocalEvents;
  const auto before = target();
  {
    auto edited = after(*LocalEvents::edit(2, 0, "a.txt"));
    EXPECT_NE(edited->checksum(), before->checksum()) << "a later scan sees new content";
    EXPECT_EQ(edited->size(), std::optional<std::int64_t>(10));
  }
  EXPECT_EQ(after(*SyncEvent::create(test_support::kLocal, SyncEventType::RENAME, test_support::local_state(2, 0, "b.txt")))
                ->name(),
            TriState<std::string>("b.txt"));
  {
    // The event names the new parent by local id 1, but the target belongs to the Quarn side. The
    // parent is therefore translated through the store to its counterpart, folder "10".
    auto moved = after(*LocalEvents::move(2, 0, "a.txt", 1, "c.txt"));
    EXPECT_EQ(moved->name(), TriState<std::string>("c.txt"));
    EXPECT_EQ(moved->parent_item_id(), std::optional<ItemID>(QuarnItemID("10", ItemType::FOLDER)));
  }
  {
    // No pair was persisted for local id 9. The whole change is dropped, the new name c.txt
    // included, so the record never holds half a move.
    auto unknown_parent = after(*LocalEvents::move(2, 0, "a.txt", 9, "c.txt"));
    EXPECT_TRUE(*unknown_parent == *before) << "no counterpart of the new parent: the record stays as it was";
  }
  EXPECT_EQ(after(*LocalEvents::remove(2, 0, "a.txt"))->is_deleted(), std::optional<bool>(true));
  EXPECT_TRUE(*after(*LocalEvents::lock_change(2, 0, "a.txt")) == *before);
  EXPECT_THROW(ignored_sync_result_updated_fields(*LocalEvents::create(2, 0, "a.txt"), target(), *lsis_),
               AssertionError);
}

}  // namespace
}  // namespace quarn
