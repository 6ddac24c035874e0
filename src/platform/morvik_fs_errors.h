// The drive channel's item-operation errors and their conversion into the file-system error family.
//
// In the drive mode the item operations (create, delete, edit, move, set mutability) run in the
// drive process and fail with `FSOperationException`, whose `errorCode` is an `FSErrorCode`.
// `convert_morvik_fs_exceptions` runs such an operation and raises, in place of the channel's
// exception, the family error its code maps to, so the engine sees one vocabulary for local and
// drive operations. The channel's generated code maps its own types onto these. Any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/fs_errors.h"

namespace quarn {

// The values travel over the channel as i32 and are binding.
enum class FSErrorCode : std::int32_t {
  ITEM_CONFLICT = 1,
  ITEM_NAME_IN_USE = 2,
  ITEM_DOESNT_EXIST = 3,
  PARENT_CONFLICT = 4,
  OLD_PARENT_DOESNT_EXIST = 5,
  NEW_PARENT_DOESNT_EXIST = 6,
  PARENT_DOESNT_EXIST = 7,
  NOT_EMPTY = 8,
  SUCCESS_NOOP = 9,
  NOT_IMPLEMENTED = 10,
  ITEM_NAME_NOT_VALID = 11,
};

// The member name of a code, or empty for a value outside the enumeration.
std::string_view fs_error_code_name(std::int32_t code) noexcept;

// The exception of the drive's item operations; its one field is not required.
class FSOperationException : public std::exception {
 public:
  FSOperationException() : FSOperationException(std::optional<std::int32_t>{}) {}
  explicit FSOperationException(std::optional<std::int32_t> error_code);
  explicit FSOperationException(FSErrorCode error_code)
      : FSOperationException(static_cast<std::int32_t>(error_code)) {}

  std::optional<std::int32_t> errorCode;

  // "FSOperationException(errorCode=3)", as the channel prints it.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

// The family kind a code maps to; no value for ITEM_DOESNT_EXIST, which becomes the logical item
// shadow's `ItemDoesNotExist`. An unknown or missing code is the base `FileSystemError`.
std::optional<FSErrorKind> fs_error_kind_for_fs_error_code(std::optional<std::int32_t> code) noexcept;

// Throws what the channel's exception becomes for the operation `opname`.
[[noreturn]] void raise_for_fs_operation_exception(const FSOperationException& error, std::string_view opname);

// Runs a drive operation; its `FSOperationException` leaves as the mapped error (logged at info).
// Other errors pass through.
template <typename Operation>
decltype(auto) convert_morvik_fs_exceptions(std::string_view opname, Operation&& operation) {
  try {
    return std::invoke(std::forward<Operation>(operation));
  } catch (const FSOperationException& error) {
    raise_for_fs_operation_exception(error, opname);
  }
}

}  // namespace quarn

template <>
struct fmt::formatter<quarn::FSOperationException> : fmt::formatter<std::string_view> {
  auto format(const quarn::FSOperationException& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.what(), ctx);
  }
};
