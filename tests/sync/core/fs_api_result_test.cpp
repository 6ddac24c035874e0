/*
 * Checks the two text forms and the equality of FSAPIResult, which carries the outcome of a file
 * system call with an optional reason, updated fields, content stream, error info and source. The
 * full text shows the details, while the unique message leaves out what varies between failures of
 * the same kind. Equality is tried by changing one field at a time against a base result.
 */
#include "sync/core/fs_api_result.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop_utils/quarn_assert.h"
#include "support/item_state_samples.h"

namespace quarn {
namespace {

// Wraps an exception that was never thrown, so the cases can build error info without a try block.
ExcInfo caught(const std::exception_ptr& error) { return exc_info_of(error); }

TEST(FSAPIResultTest, TextForms) {
  struct Case {
    FSAPIResult result;
    std::string text;
    std::string unique;
  };
  // Updated fields appear in the full text only; the unique message of that successful case is
  // plain "SUCCESS".
  auto fields = std::make_shared<const LocalDeleteUpdatedFields>(test_support::local_file());
  // Serves as the error info of another result: the full text nests its whole text, the unique
  // message only names the type FSAPIResult.
  auto nested = std::make_shared<const FSAPIResult>(false, SyncFailureReason::PERMISSION_ERROR, nullptr, nullptr,
                                                    std::nullopt, "Local");
  const ExcInfo error = caught(std::make_exception_ptr(std::runtime_error("disk gone")));
  // Optional parts are written only when they are set, the failure source before the error info.
  // The retry time of 1700000000 seconds after the epoch reads 2023-11-14 22:13:20 in the full
  // text and is absent from the unique one, which says just ErrorDetails. For an exception the
  // unique message keeps the bare class name and drops both namespace and message.
  const std::vector<Case> cases = {
      {FSAPIResult(true), "SUCCESS", "SUCCESS"},
      {FSAPIResult(false, SyncFailureReason::ITEM_DELETED, nullptr, nullptr, std::nullopt, "Local"),
       "FAILED ITEM_DELETED Failure source fs=[Local]", "FAILED ITEM_DELETED Failure source fs=[Local]"},
      {FSAPIResult(true, SyncFailureReason::NONE, fields),
       "SUCCESS Updated item state=[LocalDeleteUpdatedFields: , item_id: 5, is_deleted: False]", "SUCCESS"},
      {FSAPIResult(false, SyncFailureReason::RETRY_AFTER, nullptr, nullptr,
                   ErrorInfo(ErrorDetails{{"retry-after", UtcTime(std::chrono::seconds(1700000000))}})),
       "FAILED RETRY_AFTER Error info=[{'retry-after': 2023-11-14 22:13:20}]",
       "FAILED RETRY_AFTER Error info=ErrorDetails"},
      {FSAPIResult(false, SyncFailureReason::OPPOSITE_ITEM_NOT_FOUND, nullptr, nullptr, ErrorInfo(nested)),
       "FAILED OPPOSITE_ITEM_NOT_FOUND Error info=[FAILED PERMISSION_ERROR Failure source fs=[Local]]",
       "FAILED OPPOSITE_ITEM_NOT_FOUND Error info=FSAPIResult"},
      {FSAPIResult(false, SyncFailureReason::UNEXPECTED_ERROR, nullptr, nullptr, ErrorInfo(error), "Quarn"),
       "FAILED UNEXPECTED_ERROR Failure source fs=[Quarn] Error info=[std::runtime_error: disk gone]",
       "FAILED UNEXPECTED_ERROR Failure source fs=[Quarn] Error info=runtime_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.to_string(), c.text);
    EXPECT_EQ(c.result.get_unique_unformatted_message(), c.unique);
  }
  // The same kind of failure gives the same unique message whatever its details.
  FSAPIResult other(false, SyncFailureReason::UNEXPECTED_ERROR, nullptr, nullptr,
                    ErrorInfo(caught(std::make_exception_ptr(std::runtime_error("other text")))), "Quarn");
  EXPECT_EQ(other.get_unique_unformatted_message(), cases.back().unique);
  // A reason must be one of the known ones; any other text fails an assertion in the constructor.
  EXPECT_THROW(FSAPIResult(false, "NO_SUCH_REASON"), AssertionError);
}

TEST(FSAPIResultTest, EqualityComparesEveryField) {
  // Both helpers build a new object on each call, so the equal case below holds only if the
  // contents are compared and not the pointers.
  auto fields = [] { return std::make_shared<const LocalDeleteUpdatedFields>(test_support::local_file()); };
  auto nested = [] { return std::make_shared<const FSAPIResult>(false, SyncFailureReason::ITEM_LOCKED); };
  const FSAPIResult base(false, SyncFailureReason::ITEM_LOCKED, fields(), nullptr, ErrorInfo(nested()), "Local");
  EXPECT_EQ(base, FSAPIResult(false, SyncFailureReason::ITEM_LOCKED, fields(), nullptr, ErrorInfo(nested()), "Local"));
  // From here on each line differs from base in one field: success flag, reason, updated fields,
  // error info absent, source, and last an error info of another kind.
  EXPECT_FALSE(base == FSAPIResult(true, SyncFailureReason::ITEM_LOCKED, fields(), nullptr, ErrorInfo(nested()), "Local"));
  EXPECT_FALSE(base == FSAPIResult(false, SyncFailureReason::ITEM_DELETED, fields(), nullptr, ErrorInfo(nested()), "Local"));
  EXPECT_FALSE(base == FSAPIResult(false, SyncFailureReason::ITEM_LOCKED, nullptr, nullptr, ErrorInfo(nested()), "Local"));
  EXPECT_FALSE(base == FSAPIResult(false, SyncFailureReason::ITEM_LOCKED, fields(), nullptr, std::nullopt, "Local"));
  EXPECT_FALSE(base == FSAPIResult(false, SyncFailureReason::ITEM_LOCKED, fields(), nullptr, ErrorInfo(nested()), "Quarn"));
  EXPECT_FALSE(base == FSAPIResult(false, SyncFailureReason::ITEM_LOCKED, fields(), nullptr,
                                   ErrorInfo(ErrorDetails{{"code", std::int64_t{1}}}), "Local"));
}

}  // namespace
}  // namespace quarn
