/*
 * Translates the numeric error codes of drive operations into the file-system error family.
 * `raise_for_fs_operation_exception` asks `fs_error_kind_for_fs_error_code` for the kind, logs the
 * conversion and throws the matching error. One code has no kind in the family and leaves as
 * `ItemDoesNotExist` instead.
 */
#include "platform/morvik_fs_errors.h"

#include <array>

#include "log/log.h"
#include "platform/item_does_not_exist.h"

namespace quarn {

namespace {

// Indexed by code minus one, so the order must follow `FSErrorCode` and a new code needs its name
// at the same position.
constexpr std::array<std::string_view, 11> kCodeNames{
    "ITEM_CONFLICT",           "ITEM_NAME_IN_USE",    "ITEM_DOESNT_EXIST", "PARENT_CONFLICT",
    "OLD_PARENT_DOESNT_EXIST", "NEW_PARENT_DOESNT_EXIST", "PARENT_DOESNT_EXIST", "NOT_EMPTY",
    "SUCCESS_NOOP",            "NOT_IMPLEMENTED",     "ITEM_NAME_NOT_VALID",
};

}  // namespace

std::string_view fs_error_code_name(std::int32_t code) noexcept {
  // Codes start at 1: 11 reads index 10, the last name, while 0 and 12 give an empty view.
  if (code < 1 || code > static_cast<std::int32_t>(kCodeNames.size())) return {};
  return kCodeNames[static_cast<std::size_t>(code - 1)];
}

// The text is built once here because `what()` hands out a pointer into it; changing `errorCode`
// later does not change the message.
FSOperationException::FSOperationException(std::optional<std::int32_t> error_code)
    : errorCode(error_code),
      what_(error_code ? fmt::format("FSOperationException(errorCode={})", *error_code)
                       : std::string("FSOperationException(errorCode=None)")) {}

std::optional<FSErrorKind> fs_error_kind_for_fs_error_code(std::optional<std::int32_t> code) noexcept {
  // A missing code still yields a kind. The empty result is kept for ITEM_DOESNT_EXIST alone, so
  // callers must not read it as "unknown".
  if (!code) return FSErrorKind::FileSystemError;
  // The enumeration has a fixed underlying type, so casting an unlisted value such as 42 is well
  // defined and reaches `default`.
  switch (static_cast<FSErrorCode>(*code)) {
    case FSErrorCode::ITEM_CONFLICT:
    case FSErrorCode::PARENT_CONFLICT:
      return FSErrorKind::FSResourceInvalidError;
    case FSErrorCode::ITEM_NAME_IN_USE:
      return FSErrorKind::FSDestinationExistsError;
    case FSErrorCode::ITEM_DOESNT_EXIST:
      return std::nullopt;
    case FSErrorCode::NEW_PARENT_DOESNT_EXIST:
    case FSErrorCode::PARENT_DOESNT_EXIST:
      return FSErrorKind::FSParentDirectoryMissingError;
    case FSErrorCode::NOT_EMPTY:
      return FSErrorKind::FSDirectoryNotEmptyError;
    case FSErrorCode::SUCCESS_NOOP:
      return FSErrorKind::NoopError;
    case FSErrorCode::NOT_IMPLEMENTED:
      return FSErrorKind::FSUnsupportedError;
    case FSErrorCode::ITEM_NAME_NOT_VALID:
      return FSErrorKind::FSInvalidCharsInPathError;
    case FSErrorCode::OLD_PARENT_DOESNT_EXIST:
    default:
      return FSErrorKind::FileSystemError;
  }
}

void raise_for_fs_operation_exception(const FSOperationException& error, std::string_view opname) {
  std::optional<FSErrorKind> kind = fs_error_kind_for_fs_error_code(error.errorCode);
  std::string_view kind_name = kind ? fs_error_kind_name(*kind) : std::string_view("ItemDoesNotExist");
  QLOG_INFO("Converting {} raised by {} into {}", error, opname, kind_name);
  // Must come before `*kind` is read below, since the optional is empty in this case.
  if (!kind) throw ItemDoesNotExist();
  FSErrorInfo info{.details = error.what()};
  // The operation name is filled in only for kinds that accept one.
  if (fs_error_kind_takes_opname(*kind)) info.opname = std::string(opname);
  raise_fs_error(*kind, std::move(info));
}

}  // namespace quarn
