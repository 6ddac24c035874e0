/*
 * Checks how operating system errors become the file system error family, and what the resulting
 * errors carry. A table fixes the kind for each pair of errno and Windows code. The later tests
 * follow that choice outwards: raising an error from an errno, wrapping a callable so that the
 * errors it throws are converted, and copying and rethrowing an error without losing its class.
 */
#include "util/fs_errors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace quarn {
namespace {

// One row of the mapping table. An empty optional means that this code was not supplied, which is
// different from a code of zero.
struct OsErrorRow {
  std::optional<int> error_number;
  std::optional<int> winerror;
  FSErrorKind expected;
};

TEST(FsErrorConversion, OsErrorsMapToTheirKinds) {
  // The Windows code, where there is one, is more exact than the errno and decides. EINVAL alone
  // is an invalid resource, but with the "already exists" code it is an existing destination.
  // EACCES alone is a denied permission, but with a sharing violation it is a locked item. Codes
  // without a kind of their own, such as EIO, and rows with no code at all end in the general
  // failure.
  const OsErrorRow rows[] = {
      {ENOENT, {}, FSErrorKind::FSResourceNotFoundError},
      {EEXIST, {}, FSErrorKind::FSDestinationExistsError},
      {EINVAL, os::kWinErrorAlreadyExists, FSErrorKind::FSDestinationExistsError},
      {EEXIST, os::kWinErrorAlreadyExists, FSErrorKind::FSDestinationExistsError},
      {ENOTEMPTY, {}, FSErrorKind::FSDirectoryNotEmptyError},
      {ENOTDIR, {}, FSErrorKind::FSResourceInvalidError},
      {EISDIR, {}, FSErrorKind::FSResourceInvalidError},
      {EINVAL, {}, FSErrorKind::FSResourceInvalidError},
      {ENOSPC, {}, FSErrorKind::FSStorageSpaceError},
      {EPERM, {}, FSErrorKind::FSPermissionDeniedError},
      {EACCES, os::kWinErrorSharingViolation, FSErrorKind::FSResourceLockedError},
      {EACCES, os::kWinErrorAccessDenied, FSErrorKind::FSPermissionDeniedError},
      {EACCES, {}, FSErrorKind::FSPermissionDeniedError},
      {ENAMETOOLONG, {}, FSErrorKind::FSPathError},
      {EOPNOTSUPP, {}, FSErrorKind::FSUnsupportedError},
      {ENOSYS, {}, FSErrorKind::FSUnsupportedError},
      {EBUSY, {}, FSErrorKind::FSResourceLockedError},
      {ETXTBSY, {}, FSErrorKind::FSResourceLockedError},
      {EIO, {}, FSErrorKind::FSOperationFailedError},
      {EXDEV, {}, FSErrorKind::FSOperationFailedError},
      {{}, {}, FSErrorKind::FSOperationFailedError},
  };
  for (const auto& row : rows) {
    // In the failure message -1 stands for an absent code.
    EXPECT_EQ(fs_error_kind_for_os_error(row.error_number, row.winerror), row.expected)
        << "errno " << row.error_number.value_or(-1) << " winerror " << row.winerror.value_or(-1);
  }
}

TEST(FsErrorConversion, RaisedErrorIsOfTheExactClassAndCarriesItsFields) {
  try {
    raise_fs_error_for_errno("remove", "/tmp/x", ENOENT);
    FAIL() << "no error";
  } catch (const FSResourceNotFoundError& error) {
    EXPECT_EQ(error.kind(), FSErrorKind::FSResourceNotFoundError);
    EXPECT_EQ(error.path(), "/tmp/x");
    EXPECT_EQ(error.opname(), "remove");
    // This class keeps no errno, as the kind already says it. An error in the general failure
    // group keeps it, as the ENOSPC case below shows.
    EXPECT_EQ(error.error_number(), std::nullopt);
    EXPECT_NE(error.details().find("No such file"), std::string::npos) << error.details();
    EXPECT_STREQ(error.what(), "Resource not found: /tmp/x");
  }
  try {
    raise_fs_error_for_errno("write", "/tmp/x", ENOSPC);
    FAIL() << "no error";
  } catch (const FSOperationFailedError& error) {  // caught through its group
    EXPECT_EQ(error.kind(), FSErrorKind::FSStorageSpaceError);
    EXPECT_EQ(error.error_number(), ENOSPC);
    EXPECT_EQ(error.opname(), "write");
  }
  try {
    raise_fs_error_for_errno("open", "/tmp/x", ENAMETOOLONG);
    FAIL() << "no error";
  } catch (const FSPathError& error) {
    EXPECT_EQ(error.kind(), FSErrorKind::FSPathError);
    EXPECT_EQ(error.opname(), "");  // path errors do not take the operation's name
  }
}

TEST(FsErrorConversion, WrapperConvertsOsErrorsAndPassesTheRest) {
  // The folder above the file must not exist either, so the rename fails before anything on disk
  // can change.
  const auto missing = std::filesystem::temp_directory_path() / "quarn-missing-dir-xyz" / "file";
  try {
    // No path is passed to the wrapper, so it has to come from the exception. A failed rename
    // names two paths, and the source is the one reported.
    quarn_convert_os_errors("rename", [&] { std::filesystem::rename(missing, missing.string() + ".b"); });
    FAIL() << "no error";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.kind(), FSErrorKind::FSResourceNotFoundError);
    EXPECT_EQ(error.path(), missing.string());
    EXPECT_EQ(error.opname(), "rename");
  }

  // An OS error from our own layers keeps its Windows code: a sharing violation is a locked item.
  try {
    // Here the path is passed in, and the converted error reports that one.
    quarn_convert_os_errors("remove", "/a/b", [] {
      throw os::OSError(EACCES, "remove", "", os::kWinErrorSharingViolation);
    });
    FAIL() << "no error";
  } catch (const FSResourceLockedError& error) {
    EXPECT_EQ(error.path(), "/a/b");
  }

  // Family errors pass unchanged, other errors too, results come back.
  EXPECT_THROW(quarn_convert_os_errors("x", [] { throw FSDirectoryNotEmptyError({.path = "p"}); }),
               FSDirectoryNotEmptyError);
  // An exception that is not an OS error must keep its type, or callers would take a programming
  // error for a failed file operation.
  EXPECT_THROW(quarn_convert_os_errors("x", [] { throw std::runtime_error("other"); }), std::runtime_error);
  EXPECT_EQ(quarn_convert_os_errors("x", [] { return 42; }), 42);
}

TEST(FsErrorConversion, CustomMessageTemplateAndCloneKeepTheKind) {
  FSResourceNotFoundError error({.msg = "%(path)s, the source, does not exist", .path = "a.txt"});
  EXPECT_STREQ(error.what(), "a.txt, the source, does not exist");
  // The text is built from the template and the current path, so changing the path changes what()
  // as well.
  error.set_path("b.txt");
  EXPECT_STREQ(error.what(), "b.txt, the source, does not exist");
  auto copy = error.clone();
  EXPECT_EQ(copy->kind(), FSErrorKind::FSResourceNotFoundError);
  // The copy is held through a pointer, and raise() still throws the concrete class. A plain throw
  // of the dereferenced pointer would use its static type and lose that class.
  EXPECT_THROW(copy->raise(), FSResourceNotFoundError);
  EXPECT_EQ(fs_error_kind_name(copy->kind()), "FSResourceNotFoundError");
}

}  // namespace
}  // namespace quarn
