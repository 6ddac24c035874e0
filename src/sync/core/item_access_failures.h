// The boundary between a per-side operation and the engine's failure policy:
// `parse_item_access_exceptions` runs an operation that answers with an `FSAPIResult` and turns
// what it may raise into a failed result with the matching failure reason, so that nothing above
// the sync APIs sees those errors.
//
//   look-up error (and its kinds)                      failure reason
//   ItemDoesNotExist, NativeStateDoesNotExist          ITEM_DELETED
//   ItemNotFound (ItemNotFoundNoItem, ...MultipleItems) ITEM_NOT_FOUND
//   PathNotFound                                       ITEM_NOT_FOUND
//   ParentItemDoesNotExist                             PARENT_ITEM_DELETED
//
// File-system errors are matched by their exact kind (`fs_error_failure_reason`); a kind not
// listed gives UNEXPECTED_ERROR, except a message of the Mac file APIs saying the file does not
// exist (ITEM_NOT_FOUND) and an operation failure with EIO (COMMUNICATION_ERROR; tested second).
// Every other exception passes through unchanged: programming errors reach the executor.
// Operating-system errors are converted to the file-system family before this (the operation
// is wrapped by the OS error conversion first).
//
// Stateless; runs on the calling thread (an executor).
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sync/core/fs_api_result.h"
#include "util/fs_errors.h"

namespace quarn {

// The requested parent item is not in the shadow.
class ParentItemDoesNotExist : public std::runtime_error {
 public:
  explicit ParentItemDoesNotExist(const std::string& message = {}) : std::runtime_error(message) {}
};

// The SHA-1 of downloaded content differs from the one the service reported for it.
QUARN_FS_ERROR_CLASS(BadDigest, FSResourceError, "Downloaded content does not match its checksum: %(path)s");

// The display name of the local side, the failure source of every file-system error.
inline constexpr std::string_view kLocalAdapterName = "Local";

// The failure reason of a file-system error, by its exact kind and the two rules above.
std::string_view fs_error_failure_reason(const FileSystemError& error);

// The failure reason of a look-up error, or none when the exception is not one.
std::optional<std::string_view> lookup_error_failure_reason(const std::exception_ptr& exception);

// The failed result for the exception being handled, logged as the table says; rethrows an
// exception that is neither a look-up nor a file-system error. `adapter_name` is the failure
// source of a look-up error; `function_name` names the operation in the warning of an unexpected
// file-system error. Call inside a catch block.
FSAPIResult item_access_failure_result(std::string_view function_name, const std::optional<std::string>& adapter_name);

// Runs `operation` and returns its result, or the failed result of what it raised.
template <typename Operation>
FSAPIResult parse_item_access_exceptions(std::string_view function_name, const std::optional<std::string>& adapter_name,
                                         Operation&& operation) {
  try {
    return std::forward<Operation>(operation)();
  } catch (...) {
    return item_access_failure_result(function_name, adapter_name);
  }
}

// The current exception's stack, each line prefixed with "<handled exception>: ".
std::string format_handled_exception_trace();

}  // namespace quarn
