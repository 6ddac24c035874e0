// The file-system error family: how every local file operation of the program reports failure.
//
// Each class of the family has its own kind value (`FSErrorKind`), so callers can match the exact
// kind of an error as well as catch a whole group through the class hierarchy:
//
//   FileSystemError
//   ├─ FSPathError ─ FSInvalidCharsInPathError
//   ├─ FSOperationFailedError ─ FSUnsupportedError, FSStorageSpaceError, FSPermissionDeniedError,
//   │                           FSOperationTimeoutError
//   ├─ FSResourceError ─ FSResourceNotFoundError, FSResourceInvalidError, FSDestinationExistsError,
//   │                    FSDirectoryNotEmptyError, FSParentDirectoryMissingError, FSResourceLockedError
//   ├─ FSNoMetaError, FSNoPathURLError
//   └─ NoopError
//
// `quarn_convert_os_errors` runs an operation and turns the operating-system errors it raises
// (`std::system_error`, `std::filesystem::filesystem_error`, `os::OSError`) into family errors.
// Errors are values; the family is safe to use from any thread (one error object per thread).
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "os/os_error.h"

namespace quarn {

// One value per class of the family, and for the kinds other modules add to it.
enum class FSErrorKind : int {
  FileSystemError,
  FSPathError,
  FSInvalidCharsInPathError,
  FSOperationFailedError,
  FSUnsupportedError,
  FSStorageSpaceError,
  FSPermissionDeniedError,
  FSOperationTimeoutError,
  FSResourceError,
  FSResourceNotFoundError,
  FSResourceInvalidError,
  FSDestinationExistsError,
  FSDirectoryNotEmptyError,
  FSParentDirectoryMissingError,
  FSResourceLockedError,
  FSNoMetaError,
  FSNoPathURLError,
  NoopError,
  TempFolderCreationError,  // an FSPathError of the temporary-folder provider
  BadDigest,                // an FSResourceError of the item access failures
};

std::string_view fs_error_kind_name(FSErrorKind kind) noexcept;

// The fields of a family error; every one may be empty.
struct FSErrorInfo {
  std::string msg;      // message template; "%(path)s" and "%(opname)s" are filled when shown
  std::string path;     // the item's path
  std::string details;  // the underlying error (the OS error or the channel's exception), as text
  std::string opname;   // the failed operation (resource and operation-failed kinds)
  std::optional<int> error_number;  // errno (operation-failed kinds made from an OS error)
};

class FileSystemError : public std::exception {
 public:
  static constexpr FSErrorKind kKind = FSErrorKind::FileSystemError;
  explicit FileSystemError(FSErrorInfo info = {});

  FSErrorKind kind() const noexcept { return kind_; }
  std::string_view kind_name() const noexcept { return fs_error_kind_name(kind_); }

  // The message template as given, or the kind's default when none was given.
  const std::string& msg() const noexcept { return info_.msg; }
  const std::string& path() const noexcept { return info_.path; }
  const std::string& details() const noexcept { return info_.details; }
  const std::string& opname() const noexcept { return info_.opname; }
  std::optional<int> error_number() const noexcept { return info_.error_number; }
  const FSErrorInfo& info() const noexcept { return info_; }

  void set_path(std::string path);
  void set_details(std::string details);
  void set_opname(std::string opname);
  void set_error_number(std::optional<int> error_number);

  // The message with "%(path)s" and "%(opname)s" filled in.
  const char* what() const noexcept override { return what_.c_str(); }

  // Throws a copy of this error as its own class.
  [[noreturn]] virtual void raise() const { throw *this; }
  virtual std::unique_ptr<FileSystemError> clone() const { return std::make_unique<FileSystemError>(*this); }

 protected:
  FileSystemError(FSErrorKind kind, FSErrorInfo info, std::string_view default_msg);

 private:
  void refresh_what();

  FSErrorKind kind_;
  FSErrorInfo info_;
  std::string what_;
};

#define QUARN_FS_ERROR_CLASS(Name, Base, default_msg)                                              \
  class Name : public Base {                                                                       \
   public:                                                                                         \
    static constexpr FSErrorKind kKind = FSErrorKind::Name;                                        \
    explicit Name(FSErrorInfo info = {}) : Base(kKind, std::move(info), default_msg) {}            \
    [[noreturn]] void raise() const override { throw *this; }                                      \
    std::unique_ptr<FileSystemError> clone() const override { return std::make_unique<Name>(*this); } \
                                                                                                   \
   protected:                                                                                      \
    Name(FSErrorKind kind, FSErrorInfo info, std::string_view default_message)                     \
        : Base(kind, std::move(info), default_message) {}                                          \
  }

QUARN_FS_ERROR_CLASS(FSPathError, FileSystemError, "Path is invalid: %(path)s");
QUARN_FS_ERROR_CLASS(FSInvalidCharsInPathError, FSPathError, "Path contains invalid characters: %(path)s");
QUARN_FS_ERROR_CLASS(FSOperationFailedError, FileSystemError, "Unable to %(opname)s: %(path)s");
QUARN_FS_ERROR_CLASS(FSUnsupportedError, FSOperationFailedError, "Unable to %(opname)s: not supported");
QUARN_FS_ERROR_CLASS(FSStorageSpaceError, FSOperationFailedError, "Unable to %(opname)s: insufficient storage space");
QUARN_FS_ERROR_CLASS(FSPermissionDeniedError, FSOperationFailedError, "Unable to %(opname)s: permission denied");
QUARN_FS_ERROR_CLASS(FSOperationTimeoutError, FSOperationFailedError, "Unable to %(opname)s: timed out");
QUARN_FS_ERROR_CLASS(FSResourceError, FileSystemError, "Unspecified resource error: %(path)s");
QUARN_FS_ERROR_CLASS(FSResourceNotFoundError, FSResourceError, "Resource not found: %(path)s");
QUARN_FS_ERROR_CLASS(FSResourceInvalidError, FSResourceError, "Resource is invalid: %(path)s");
QUARN_FS_ERROR_CLASS(FSDestinationExistsError, FSResourceError, "Destination exists: %(path)s");
QUARN_FS_ERROR_CLASS(FSDirectoryNotEmptyError, FSResourceError, "Directory is not empty: %(path)s");
QUARN_FS_ERROR_CLASS(FSParentDirectoryMissingError, FSResourceError, "Parent directory is missing: %(path)s");
QUARN_FS_ERROR_CLASS(FSResourceLockedError, FSResourceError, "Resource is locked: %(path)s");
QUARN_FS_ERROR_CLASS(FSNoMetaError, FileSystemError, "No meta value available: %(path)s");
QUARN_FS_ERROR_CLASS(FSNoPathURLError, FileSystemError, "No path URL available: %(path)s");
QUARN_FS_ERROR_CLASS(NoopError, FileSystemError, "Nothing needed doing: %(path)s");

// Whether a kind belongs to the groups that carry the operation's name.
bool fs_error_kind_takes_opname(FSErrorKind kind) noexcept;

// The kind an operating-system error becomes. `winerror` is the Windows code the error came with,
// when a layer standing in for a Windows interface reported one.
FSErrorKind fs_error_kind_for_os_error(std::optional<int> error_number,
                                       std::optional<int> winerror = std::nullopt) noexcept;

// Throws the family error of `kind` (one of the kinds declared in this header).
[[noreturn]] void raise_fs_error(FSErrorKind kind, FSErrorInfo info);

// Throws the family error an OS error becomes: `opname` and `details` filled as the kind takes them.
[[noreturn]] void raise_fs_error_for_os_error(std::optional<int> error_number, std::optional<int> winerror,
                                              std::string_view opname, std::string path, std::string details);

// Throws the family error for the current errno of a failed system call on `path`.
[[noreturn]] void raise_fs_error_for_errno(std::string_view opname, std::string_view path, int error_number = errno);

namespace detail {
[[noreturn]] void rethrow_os_error_as_fs_error(std::string_view opname, std::string_view path);
}

// Runs `operation`; an OS error it raises leaves as the family error of its kind, with `opname` as
// the operation's name and the OS error as `details`; its path is the OS error's file name when it
// names one, else `path`. Family errors and every other exception pass through unchanged.
template <typename Operation>
decltype(auto) quarn_convert_os_errors(std::string_view opname, std::string_view path, Operation&& operation) {
  try {
    return std::invoke(std::forward<Operation>(operation));
  } catch (const FileSystemError&) {
    throw;
  } catch (const std::system_error&) {
    detail::rethrow_os_error_as_fs_error(opname, path);
  }
}

template <typename Operation>
decltype(auto) quarn_convert_os_errors(std::string_view opname, Operation&& operation) {
  return quarn_convert_os_errors(opname, std::string_view{}, std::forward<Operation>(operation));
}

}  // namespace quarn
