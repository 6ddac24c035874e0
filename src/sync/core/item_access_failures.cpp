/*
 * Turns the exception being handled into a failed `FSAPIResult`. The work runs in two stages over
 * one captured exception: look-up errors are matched by C++ type first, then the exception is
 * rethrown so that file-system errors can be matched by kind. An exception that fits neither stage
 * leaves through that second rethrow.
 */
#include "sync/core/item_access_failures.h"

#include <cerrno>
#include <sstream>

#include "desktop_utils/exc_info.h"
#include "log/log.h"
#include "platform/item_does_not_exist.h"
#include "sync/core/fs_shadow.h"

namespace quarn {

namespace {

using R = SyncFailureReason;

// A message of the Mac file APIs (with a typographic apostrophe).
constexpr std::string_view kNoSuchFileMessage = "couldn\u2019t be opened because there is no such file.";

// An empty result means the kind has no fixed reason, which tells the caller to look at the
// message and the error number. `FSOperationFailedError` takes that path.
std::optional<std::string_view> reason_of_kind(FSErrorKind kind) {
  switch (kind) {
    case FSErrorKind::FSPathError: return R::ITEM_NAME_NOT_VALID;
    case FSErrorKind::FSStorageSpaceError: return R::QUOTA_EXCEEDED;
    case FSErrorKind::FSPermissionDeniedError: return R::PERMISSION_ERROR;
    case FSErrorKind::FSOperationTimeoutError: return R::COMMUNICATION_ERROR;
    case FSErrorKind::FSNoMetaError: return R::COMMUNICATION_ERROR;
    case FSErrorKind::FSNoPathURLError: return R::COMMUNICATION_ERROR;
    case FSErrorKind::FSResourceNotFoundError: return R::ITEM_NOT_FOUND;
    case FSErrorKind::FSResourceInvalidError: return R::VERSION_MISMATCH;
    case FSErrorKind::FSDestinationExistsError: return R::ITEM_NAME_IN_USE;
    case FSErrorKind::FSDirectoryNotEmptyError: return R::FOLDER_NOT_EMPTY;
    case FSErrorKind::FSParentDirectoryMissingError: return R::ITEM_NOT_FOUND;
    case FSErrorKind::FSResourceLockedError: return R::ITEM_LOCKED;
    case FSErrorKind::FSInvalidCharsInPathError: return R::ITEM_NAME_NOT_VALID;
    case FSErrorKind::TempFolderCreationError: return R::SYNC_TEMP_FOLDER_CREATE_FAILURE;
    case FSErrorKind::BadDigest: return R::BAD_DIGEST;
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view fs_error_failure_reason(const FileSystemError& error) {
  if (auto reason = reason_of_kind(error.kind())) return *reason;
  std::string_view reason = R::UNEXPECTED_ERROR;
  if (std::string_view(error.what()).find(kNoSuchFileMessage) != std::string_view::npos) reason = R::ITEM_NOT_FOUND;
  // Runs after the message test and overrides it: an operation failure with EIO whose text also
  // says there is no such file gives COMMUNICATION_ERROR. The dereference relies on the timeout
  // kind keeping its entry in the table above.
  if (error.kind() == FSErrorKind::FSOperationFailedError && error.error_number() == EIO)
    reason = *reason_of_kind(FSErrorKind::FSOperationTimeoutError);
  return reason;
}

// Rethrows so that the catch clauses can test the dynamic type; `exception` must not be null.
// Other exceptions are swallowed here, and the caller still holds the pointer to raise them again.
std::optional<std::string_view> lookup_error_failure_reason(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const ItemDoesNotExist&) {
    return R::ITEM_DELETED;
  } catch (const NativeStateDoesNotExist&) {
    return R::ITEM_DELETED;
  } catch (const logical_item_shadow::ItemNotFound&) {
    return R::ITEM_NOT_FOUND;
  } catch (const logical_item_shadow::PathNotFound&) {
    return R::ITEM_NOT_FOUND;
  } catch (const ParentItemDoesNotExist&) {
    return R::PARENT_ITEM_DELETED;
  } catch (...) {
    return std::nullopt;
  }
}

std::string format_handled_exception_trace() {
  const ExcInfo info = current_exc_info();
  std::ostringstream out;
  // A message of several lines is split too, so each of its lines gets the prefix. With an empty
  // traceback the added newline yields no extra line.
  std::istringstream lines(info.type_name + ": " + info.message + "\n" + info.traceback);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) out << '\n';
    first = false;
    out << "<handled exception>: " << line;
  }
  return out.str();
}

FSAPIResult item_access_failure_result(std::string_view function_name, const std::optional<std::string>& adapter_name) {
  const std::exception_ptr exception = std::current_exception();
  if (auto reason = lookup_error_failure_reason(exception)) {
    // The handler inside the look-up function has ended by now, so the current exception is again
    // the caller's and the trace describes it.
    QLOG_INFO("Handling an exception:\n{}", format_handled_exception_trace());
    return FSAPIResult(false, *reason, nullptr, nullptr, std::nullopt, adapter_name.value_or(std::string()));
  }
  try {
    // Only `FileSystemError` is caught below; anything else propagates to the caller of this
    // function.
    std::rethrow_exception(exception);
  } catch (const FileSystemError& error) {
    QLOG_INFO("Handling a file system error:\n{}", format_handled_exception_trace());
    const std::string_view reason = fs_error_failure_reason(error);
    if (reason == R::UNEXPECTED_ERROR)
      QLOG_WARNING("{} produced an unexpected file system error of type {:>}", function_name, error.kind_name());
    return FSAPIResult(false, reason, nullptr, nullptr, ErrorInfo(current_exc_info()), std::string(kLocalAdapterName));
  }
}

}  // namespace quarn
