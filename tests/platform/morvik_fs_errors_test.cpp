/*
 * Checks how numeric error codes carried by FSOperationException become the program's own file
 * system errors. A table runs each code through both the lookup function and
 * convert_morvik_fs_exceptions, which calls an operation and translates what it throws, so the two
 * cannot drift apart. Further tests cover the operation name in the errors and what passes through
 * unchanged.
 */
#include "platform/morvik_fs_errors.h"

#include <gtest/gtest.h>

#include "platform/item_does_not_exist.h"

namespace quarn {
namespace {

TEST(MorvikFsErrors, EveryCodeMapsToItsKind) {
  struct Row {
    std::int32_t code;
    // No value means that the code is raised as ItemDoesNotExist, which has no FSErrorKind.
    std::optional<FSErrorKind> kind;
  };
  // The rows 0, 12 and -7 lie outside the codes 1 to 11 and fall back to the general
  // FileSystemError, which code 5 also maps to.
  const Row rows[] = {
      {1, FSErrorKind::FSResourceInvalidError},
      {2, FSErrorKind::FSDestinationExistsError},
      {3, std::nullopt},
      {4, FSErrorKind::FSResourceInvalidError},
      {5, FSErrorKind::FileSystemError},
      {6, FSErrorKind::FSParentDirectoryMissingError},
      {7, FSErrorKind::FSParentDirectoryMissingError},
      {8, FSErrorKind::FSDirectoryNotEmptyError},
      {9, FSErrorKind::NoopError},
      {10, FSErrorKind::FSUnsupportedError},
      {11, FSErrorKind::FSInvalidCharsInPathError},
      {0, FSErrorKind::FileSystemError},
      {12, FSErrorKind::FileSystemError},
      {-7, FSErrorKind::FileSystemError},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(fs_error_kind_for_fs_error_code(row.code), row.kind) << row.code;
    // What the wrapper raises is of exactly that kind.
    try {
      convert_morvik_fs_exceptions("moveItem", [&] { throw FSOperationException(row.code); });
      FAIL() << "no error for " << row.code;
    } catch (const FileSystemError& error) {
      // Asserted before the kind is dereferenced below. It also fails if code 3 arrives here
      // instead of in the ItemDoesNotExist handler.
      ASSERT_TRUE(row.kind.has_value()) << row.code;
      EXPECT_EQ(error.kind(), *row.kind) << row.code;
      EXPECT_EQ(error.details(), FSOperationException(row.code).what());
    } catch (const ItemDoesNotExist&) {
      EXPECT_FALSE(row.kind.has_value()) << row.code;
    }
  }
  // An exception may carry no code at all; it is treated like an unknown one.
  EXPECT_EQ(fs_error_kind_for_fs_error_code(std::nullopt), FSErrorKind::FileSystemError);
}

TEST(MorvikFsErrors, ResourceAndOperationKindsCarryTheOperationName) {
  try {
    convert_morvik_fs_exceptions("createItem", [] { throw FSOperationException(FSErrorCode::ITEM_NAME_IN_USE); });
    FAIL();
  } catch (const FSDestinationExistsError& error) {
    EXPECT_EQ(error.opname(), "createItem");
  }
  try {
    convert_morvik_fs_exceptions("moveItem", [] { throw FSOperationException(FSErrorCode::SUCCESS_NOOP); });
    FAIL();
  } catch (const NoopError& error) {
    // NoopError comes without the operation name, even though the wrapper was given "moveItem".
    EXPECT_EQ(error.opname(), "");
  }
  try {
    convert_morvik_fs_exceptions("deleteItem",
                                 [] { throw FSOperationException(FSErrorCode::OLD_PARENT_DOESNT_EXIST); });
    FAIL();
  } catch (const FileSystemError& error) {
    // The handler would catch subclasses too, so the kind is what tells them apart.
    EXPECT_EQ(error.kind(), FSErrorKind::FileSystemError);  // the base kind, not a subclass
  }
}

TEST(MorvikFsErrors, OtherErrorsAndResultsPassThrough) {
  // An exception of another type must keep its type, so that programming errors are not reported
  // as file system errors.
  EXPECT_THROW(convert_morvik_fs_exceptions("x", [] { throw std::logic_error("no"); }), std::logic_error);
  EXPECT_EQ(convert_morvik_fs_exceptions("x", [] { return std::string("done"); }), "done");
  EXPECT_STREQ(FSOperationException(FSErrorCode::NOT_EMPTY).what(), "FSOperationException(errorCode=8)");
  EXPECT_STREQ(FSOperationException().what(), "FSOperationException(errorCode=None)");
  EXPECT_EQ(fs_error_code_name(3), "ITEM_DOESNT_EXIST");
  // An unknown code gives an empty name and no error.
  EXPECT_EQ(fs_error_code_name(99), "");
}

}  // namespace
}  // namespace quarn
