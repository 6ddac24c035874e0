/*
 * Builds file-system errors whose text is filled from a message template, and turns
 * operating-system errors into them. A caught OS error goes from rethrow_os_error_as_fs_error to
 * raise_fs_error_for_os_error, which picks a kind, fills the fields that kind carries and has
 * raise_fs_error throw the matching class; a failed system call joins the same path through
 * raise_fs_error_for_errno. The name table, the group tests and the switches depend on the kind
 * enumeration and have to change along with it.
 */
#include "util/fs_errors.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <filesystem>

namespace quarn {

namespace {

// Indexed by the enumerator's integer value, so the order must be that of FSErrorKind: value 3
// gives "FSOperationFailedError". A kind inserted in the middle of the enumeration needs its name
// at the same position, or the later names shift.
constexpr std::array<std::string_view, 20> kKindNames{
    "FileSystemError",          "FSPathError",           "FSInvalidCharsInPathError",
    "FSOperationFailedError",   "FSUnsupportedError",    "FSStorageSpaceError",
    "FSPermissionDeniedError",  "FSOperationTimeoutError", "FSResourceError",
    "FSResourceNotFoundError",  "FSResourceInvalidError", "FSDestinationExistsError",
    "FSDirectoryNotEmptyError", "FSParentDirectoryMissingError", "FSResourceLockedError",
    "FSNoMetaError",            "FSNoPathURLError",      "NoopError",
    "TempFolderCreationError",  "BadDigest",
};

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes after the inserted value, so a value that contains the placeholder itself
  // is not expanded again and the loop ends.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string_view fs_error_kind_name(FSErrorKind kind) noexcept {
  auto index = static_cast<std::size_t>(kind);
  // A value past the table, such as 20 cast to the enumeration, gets the base name instead of an
  // out-of-bounds read.
  return index < kKindNames.size() ? kKindNames[index] : std::string_view("FileSystemError");
}

FileSystemError::FileSystemError(FSErrorInfo info) : FileSystemError(kKind, std::move(info), "Unspecified error") {}

FileSystemError::FileSystemError(FSErrorKind kind, FSErrorInfo info, std::string_view default_msg)
    : kind_(kind), info_(std::move(info)) {
  // An empty message counts as none given. The template is stored unfilled, so later setters can
  // fill it anew.
  if (info_.msg.empty()) info_.msg = std::string(default_msg);
  refresh_what();
}

void FileSystemError::set_path(std::string path) {
  info_.path = std::move(path);
  refresh_what();
}

void FileSystemError::set_details(std::string details) { info_.details = std::move(details); }

void FileSystemError::set_opname(std::string opname) {
  info_.opname = std::move(opname);
  refresh_what();
}

void FileSystemError::set_error_number(std::optional<int> error_number) { info_.error_number = error_number; }

void FileSystemError::refresh_what() {
  // Starts over from the template each time, since what_ has lost its placeholders after one fill.
  // "Unable to %(opname)s: %(path)s" with opname "read" and path "/a" becomes "Unable to read:
  // /a".
  what_ = info_.msg;
  replace_all(what_, "%(path)s", info_.path);
  replace_all(what_, "%(opname)s", info_.opname);
}

bool fs_error_kind_takes_opname(FSErrorKind kind) noexcept {
  switch (kind) {
    case FSErrorKind::FSOperationFailedError:
    case FSErrorKind::FSUnsupportedError:
    case FSErrorKind::FSStorageSpaceError:
    case FSErrorKind::FSPermissionDeniedError:
    case FSErrorKind::FSOperationTimeoutError:
    case FSErrorKind::FSResourceError:
    case FSErrorKind::FSResourceNotFoundError:
    case FSErrorKind::FSResourceInvalidError:
    case FSErrorKind::FSDestinationExistsError:
    case FSErrorKind::FSDirectoryNotEmptyError:
    case FSErrorKind::FSParentDirectoryMissingError:
    case FSErrorKind::FSResourceLockedError:
    case FSErrorKind::BadDigest:
      return true;
    default:
      return false;
  }
}

namespace {

// Matches FSOperationFailedError and its subclasses, the kinds that keep the errno number; a new
// subclass has to be listed here to keep it.
bool is_operation_failed_group(FSErrorKind kind) noexcept {
  switch (kind) {
    case FSErrorKind::FSOperationFailedError:
    case FSErrorKind::FSUnsupportedError:
    case FSErrorKind::FSStorageSpaceError:
    case FSErrorKind::FSPermissionDeniedError:
    case FSErrorKind::FSOperationTimeoutError:
      return true;
    default:
      return false;
  }
}

}  // namespace

FSErrorKind fs_error_kind_for_os_error(std::optional<int> error_number, std::optional<int> winerror) noexcept {
  // Tested first, so this Windows code wins over any errno and also works without one. An empty
  // winerror compares unequal and falls through.
  if (winerror == os::kWinErrorAlreadyExists) return FSErrorKind::FSDestinationExistsError;
  if (!error_number) return FSErrorKind::FSOperationFailedError;
  switch (*error_number) {
    case ENOENT:
      return FSErrorKind::FSResourceNotFoundError;
    case EEXIST:
      return FSErrorKind::FSDestinationExistsError;
    case ENOTEMPTY:
      return FSErrorKind::FSDirectoryNotEmptyError;
    case ENOTDIR:
    case EISDIR:
    case EINVAL:
    case ELOOP:  // a link where the operation refuses to follow one
      return FSErrorKind::FSResourceInvalidError;
    case ENOSPC:
    case EDQUOT:
      return FSErrorKind::FSStorageSpaceError;
    case EPERM:
    case EROFS:
      return FSErrorKind::FSPermissionDeniedError;
    case EACCES:
      // EACCES covers both a file held open elsewhere and a missing right; only the
      // sharing-violation code tells them apart, and without it the error counts as denied
      // permission.
      return winerror == os::kWinErrorSharingViolation ? FSErrorKind::FSResourceLockedError
                                                       : FSErrorKind::FSPermissionDeniedError;
    case EBUSY:    // the item is in use: a mount point, a busy device
    case ETXTBSY:  // a running program's file
      return FSErrorKind::FSResourceLockedError;
    case ENAMETOOLONG:
      return FSErrorKind::FSPathError;
    case EILSEQ:  // the file system refuses the name's bytes
      return FSErrorKind::FSInvalidCharsInPathError;
    case EOPNOTSUPP:
    case ENOSYS:
      return FSErrorKind::FSUnsupportedError;
    case ETIMEDOUT:
      return FSErrorKind::FSOperationTimeoutError;
    default:
      return FSErrorKind::FSOperationFailedError;
  }
}

void raise_fs_error(FSErrorKind kind, FSErrorInfo info) {
  switch (kind) {
    case FSErrorKind::FSPathError: throw FSPathError(std::move(info));
    case FSErrorKind::FSInvalidCharsInPathError: throw FSInvalidCharsInPathError(std::move(info));
    case FSErrorKind::FSOperationFailedError: throw FSOperationFailedError(std::move(info));
    case FSErrorKind::FSUnsupportedError: throw FSUnsupportedError(std::move(info));
    case FSErrorKind::FSStorageSpaceError: throw FSStorageSpaceError(std::move(info));
    case FSErrorKind::FSPermissionDeniedError: throw FSPermissionDeniedError(std::move(info));
    case FSErrorKind::FSOperationTimeoutError: throw FSOperationTimeoutError(std::move(info));
    case FSErrorKind::FSResourceError: throw FSResourceError(std::move(info));
    case FSErrorKind::FSResourceNotFoundError: throw FSResourceNotFoundError(std::move(info));
    case FSErrorKind::FSResourceInvalidError: throw FSResourceInvalidError(std::move(info));
    case FSErrorKind::FSDestinationExistsError: throw FSDestinationExistsError(std::move(info));
    case FSErrorKind::FSDirectoryNotEmptyError: throw FSDirectoryNotEmptyError(std::move(info));
    case FSErrorKind::FSParentDirectoryMissingError: throw FSParentDirectoryMissingError(std::move(info));
    case FSErrorKind::FSResourceLockedError: throw FSResourceLockedError(std::move(info));
    case FSErrorKind::FSNoMetaError: throw FSNoMetaError(std::move(info));
    case FSErrorKind::FSNoPathURLError: throw FSNoPathURLError(std::move(info));
    case FSErrorKind::NoopError: throw NoopError(std::move(info));
    default: throw FileSystemError(std::move(info));
  }
}

void raise_fs_error_for_os_error(std::optional<int> error_number, std::optional<int> winerror,
                                 std::string_view opname, std::string path, std::string details) {
  FSErrorKind kind = fs_error_kind_for_os_error(error_number, winerror);
  FSErrorInfo info{.path = std::move(path), .details = std::move(details)};
  // ENOSPC gives FSStorageSpaceError with both the operation's name and the number, ENOENT gives
  // FSResourceNotFoundError with the name only, and ENAMETOOLONG gives FSPathError with neither.
  // The message stays empty, so the class's default template is used.
  if (fs_error_kind_takes_opname(kind)) info.opname = std::string(opname);
  if (is_operation_failed_group(kind)) info.error_number = error_number;
  raise_fs_error(kind, std::move(info));
}

void raise_fs_error_for_errno(std::string_view opname, std::string_view path, int error_number) {
  std::error_code code(error_number, std::generic_category());
  raise_fs_error_for_os_error(error_number, std::nullopt, opname, std::string(path),
                              fmt::format("[Errno {}] {}: '{}'", error_number, code.message(), path));
}

namespace detail {

namespace {

std::optional<int> errno_of(const std::system_error& error) {
  const auto& category = error.code().category();
  // Only numbers of these two categories are read as errno values. Another category's number could
  // coincide with an unrelated errno, so it is dropped, and the kind becomes
  // FSOperationFailedError unless a Windows code decides.
  if (category == std::generic_category() || category == std::system_category()) return error.code().value();
  return std::nullopt;
}

}  // namespace

// Must run while an exception is being handled: the bare throw re-raises the current one, and with
// none active it terminates the program. The handlers go from specific types to std::system_error,
// because the general one placed first would take a filesystem_error and lose its path. An
// exception of no listed type leaves unchanged.
void rethrow_os_error_as_fs_error(std::string_view opname, std::string_view path) {
  try {
    throw;
  } catch (const os::OSError& error) {
    raise_fs_error_for_os_error(errno_of(error), error.winerror(), opname,
                                error.filename().empty() ? std::string(path) : error.filename(), error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    raise_fs_error_for_os_error(errno_of(error), std::nullopt, opname,
                                error.path1().empty() ? std::string(path) : error.path1().string(), error.what());
  } catch (const std::system_error& error) {
    raise_fs_error_for_os_error(errno_of(error), std::nullopt, opname, std::string(path), error.what());
  }
}

}  // namespace detail

}  // namespace quarn
