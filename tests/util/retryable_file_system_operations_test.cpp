#include "util/retryable_file_system_operations.h"

#include <gtest/gtest.h>

#include <deque>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/thread.h"
#include "os/os_error.h"
#include "support/temp_dir.h"

namespace quarn::retryable_file_system_operations {
namespace {

using test_support::TempDir;
using namespace std::chrono_literals;

// An operation that fails with the given error numbers, one per call, then succeeds.
struct ScriptedOperation {
  std::deque<int> errors;
  int calls = 0;
  void operator()() {
    ++calls;
    if (errors.empty()) return;
    int error = errors.front();
    errors.pop_front();
    throw os::OSError(error, "scripted failure");
  }
};

TEST(RetriedOperations, AHeldFileFiveTimesThenSuccess) {
  ScriptedOperation operation{{EACCES, EACCES, EBUSY, EACCES, EACCES}};
  run_with_retries("Remove a.txt", std::ref(operation), true, true, 10, 1ms);
  EXPECT_EQ(operation.calls, 6);
}

TEST(RetriedOperations, HeldForeverFailsAfterTheRetries) {
  ScriptedOperation operation{std::deque<int>(100, EACCES)};
  try {
    run_with_retries("Remove a.txt", std::ref(operation), true, true, 10, 1ms);
    FAIL();
  } catch (const os::OSError& error) {
    EXPECT_EQ(error.error_number(), EACCES);
  }
  EXPECT_EQ(operation.calls, 11);
}

TEST(RetriedOperations, MissingFileIsQuietForRemovalOnlyAndOtherErrorsRaiseAtOnce) {
  ScriptedOperation missing{{ENOENT}};
  EXPECT_NO_THROW(run_with_retries("Remove a.txt", std::ref(missing), true, true, 5, 1ms));
  EXPECT_EQ(missing.calls, 1);
  ScriptedOperation missing_source{{ENOENT}};
  EXPECT_THROW(run_with_retries("Rename a.txt", std::ref(missing_source), false, true, 5, 1ms), os::OSError);
  ScriptedOperation other{{EIO, EACCES}};
  EXPECT_THROW(run_with_retries("Remove a.txt", std::ref(other), true, true, 5, 1ms), os::OSError);
  EXPECT_EQ(other.calls, 1);
  // A sharing violation reported through the Windows code counts as held too.
  EXPECT_TRUE(is_held_by_another_process(EINVAL, os::kWinErrorSharingViolation));
  EXPECT_FALSE(is_held_by_another_process(EPERM, std::nullopt));
}

TEST(RetriedOperations, ArgumentsAreCheckedBeforeAnythingIsTried) {
  for (std::optional<Seconds> sleep : {std::optional<Seconds>{}, std::optional<Seconds>{0s}}) {
    ScriptedOperation operation;
    try {
      run_with_retries("Remove a.txt", std::ref(operation), true, true, 3, sleep);
      FAIL();
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "sleep_between_retries must be > 0");
    }
    EXPECT_EQ(operation.calls, 0);
  }
  // Waiting is refused on the main thread unless allowed (this test runs on the main thread).
  ScriptedOperation held{{EACCES}};
  EXPECT_THROW(run_with_retries("Remove a.txt", std::ref(held), true, false, 1, 1ms), AssertionError);
}

TEST(RetriedOperations, RealFiles) {
  TempDir dir;
  auto file = dir.write("a.txt", "x");
  EXPECT_NO_THROW(remove_if_exists(file.string(), true));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_NO_THROW(remove_if_exists(file.string(), true));  // already gone

  auto source = dir.write("b.txt", "b");
  auto target = dir.write("c.txt", "c");
  EXPECT_THROW(rename(source.string(), target.string(), true), os::OSError);  // never replaces
  EXPECT_TRUE(std::filesystem::exists(source));
  rename(source.string(), (dir / "d.txt").string(), true);
  EXPECT_TRUE(std::filesystem::exists(dir / "d.txt"));
  EXPECT_THROW(rename((dir / "missing").string(), (dir / "e").string(), true), os::OSError);
}

// A held file released by another thread during the waits is removed after a few tries. The hold
// is a folder without write permission, which binds every user but root.
TEST(RetriedOperations, RealFileHeldForAWhile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "busy");
  auto inside = dir.write("busy/f", "x");
  std::filesystem::permissions(dir / "busy", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::access((dir / "busy").c_str(), W_OK) == 0) GTEST_SKIP() << "permissions are not enforced for this user";
  Thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    std::filesystem::permissions(dir / "busy", std::filesystem::perms::owner_all);
  }, "Releaser");
  releaser.start();
  remove_if_exists(inside.string(), true, 200, 10ms);
  EXPECT_TRUE(releaser.wait_for_end(10s));
  EXPECT_FALSE(std::filesystem::exists(inside));
}

}  // namespace
}  // namespace quarn::retryable_file_system_operations
