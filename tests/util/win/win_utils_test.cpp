/*
 * Exercises the Windows-style helpers on a Unix system: registry reads, path and file helpers,
 * error conversion and the folder opener. Registry enumeration is driven by hand-written keys that
 * block or throw at a chosen index, and reads by path go through a machine registry file made in a
 * temporary folder. Log capture shows which failures are reported as warnings instead of
 * exceptions. The state the tests change, such as the shell hook, is put back before they end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/monotonic_counter.h"
#include "os/registry.h"
#include "os/shell.h"
#include "support/log_capture.h"
#include "support/machine_registry.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "util/path_utils.h"
#include "util/win/win_file_utils.h"
#include "util/win/win_platform_utils.h"
#include "util/win/win_registry_utils.h"

namespace quarn {
namespace {

using test_support::TempDir;
using namespace std::chrono_literals;

// A key whose enumeration blocks at one index until released.
class BlockingKey final : public os::RegistryKey {
 public:
  // An index at or past the value count of 5 never blocks, which is how the same class also serves
  // as the free-running key.
  explicit BlockingKey(std::size_t blocking_index) : blocking_index_(blocking_index) {}
  ~BlockingKey() override = default;
  void release() {
    // The flag changes under the mutex that the waiting reader holds while testing it, so the
    // wake-up cannot fall between its test and its sleep.
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  const std::string& path() const override { return path_; }
  std::size_t value_count() const override { return 5; }
  std::optional<os::RegistryValue> enum_value(std::size_t index) const override {
    if (index == blocking_index_) {
      std::unique_lock lock(mutex_);
      // Waiting on the flag covers both a spurious wake-up and a release that came before the wait
      // began.
      changed_.wait(lock, [&] { return released_; });
    }
    return os::RegistryValue{"v" + std::to_string(index), std::uint32_t(index), os::REG_DWORD};
  }
  std::size_t subkey_count() const override { return 0; }
  std::optional<std::string> enum_subkey(std::size_t) const override { return std::nullopt; }
  os::RegistryValue query_value(std::string_view name) const override {
    throw os::RegistryValueNotFoundError(path_, std::string(name));
  }

 private:
  std::string path_ = "Blocking";
  std::size_t blocking_index_;
  // Mutable because the enumeration methods are const in the interface but still have to lock and
  // wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool released_ = false;
};

TEST(WinRegistryUtils, BlockingEnumerationReturnsWhatWasReadByTheLimit) {
  auto key = std::make_shared<BlockingKey>(2);
  // The limit leaves a loaded machine ample time to read the two values before the blocking one.
  auto values = get_registry_key_values(key, 2s);
  // Index 2 blocks, so only v0 and v1 can have been read when the two seconds are over.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].name, "v1");
  key->release();  // the late worker ends on its own, touching only its own list
  // An enumeration that does not block returns every value.
  auto free_key = std::make_shared<BlockingKey>(99);
  EXPECT_EQ(get_registry_key_values(free_key, 10s).size(), 5u);
}

// A key whose enumeration fails at one index, with an exception of any kind.
class FailingKey final : public os::RegistryKey {
 public:
  // Chooses between an exception derived from std::exception and a plain int, which a handler for
  // std::exception alone would let through.
  explicit FailingKey(bool standard_exception) : standard_exception_(standard_exception) {}
  const std::string& path() const override { return path_; }
  std::size_t value_count() const override { return 3; }
  std::optional<os::RegistryValue> enum_value(std::size_t index) const override {
    // Index 0 succeeds first, so there is a value to keep when the failure comes.
    if (index == 1) {
      if (standard_exception_) throw std::runtime_error("the hive went away");
      throw 42;
    }
    return os::RegistryValue{"v" + std::to_string(index), std::uint32_t(index), os::REG_DWORD};
  }
  std::size_t subkey_count() const override { return 0; }
  std::optional<std::string> enum_subkey(std::size_t) const override { return std::nullopt; }
  os::RegistryValue query_value(std::string_view name) const override {
    throw os::RegistryValueNotFoundError(path_, std::string(name));
  }

 private:
  std::string path_ = "Failing";
  bool standard_exception_;
};

TEST(WinRegistryUtils, AFailingEnumerationIsReportedByTheExceptionGuardWithTheValuesReadBeforeIt) {
  for (bool standard_exception : {true, false}) {
    SCOPED_TRACE(standard_exception);
    test_support::LogCapture capture;
    auto values = get_registry_key_values(std::make_shared<FailingKey>(standard_exception), 10s);
    // The caller gets v0 and no exception. Neither the failing v1 nor v2 after it is delivered.
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "v0");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::WARNING);
    // Compares the template before its arguments are filled in, so it holds for both kinds of
    // exception. The full message is checked just for the one that carries a text.
    EXPECT_EQ(records[0].templ, "Failed to enumerate regkey values, {} {}");
    if (standard_exception) {
      EXPECT_EQ(records[0].message, "Failed to enumerate regkey values, Exception:  the hive went away");
    }
  }
}

TEST(WinRegistryUtils, ReadsByKeyPath) {
  TempDir dir;
  test_support::ScopedMachineRegistry hklm(dir, R"({"SOFTWARE\\Quarn\\QuarnSync": {"InstallPath": "/opt/q", "Skip": 1},
                                                  "SOFTWARE\\Quarn\\QuarnSync\\Sub": {}})");
  // With no separate value name, the last part of the path is taken as the name: key
  // "SOFTWARE\Quarn\QuarnSync", value "InstallPath".
  auto value = get_registry_key_value_by_key_path_and_value_name("SOFTWARE\\Quarn\\QuarnSync\\InstallPath");
  EXPECT_EQ(value.name, "InstallPath");
  EXPECT_EQ(std::get<std::string>(value.data), "/opt/q");
  EXPECT_EQ(get_registry_key_values_by_key_path("SOFTWARE\\Quarn\\QuarnSync").size(), 2u);
  EXPECT_EQ(get_registry_key_subkeys_by_key_path("SOFTWARE\\Quarn\\QuarnSync"), std::vector<std::string>{"Sub"});
  EXPECT_THROW(get_registry_key_values_by_key_path("SOFTWARE\\Missing"), os::RegistryKeyNotFoundError);

  // A default turns a missing value into that default. The same lookup without one throws.
  auto missing = get_registry_key_value_data_by_key_path_and_value_name("SOFTWARE\\Quarn\\QuarnSync", "None",
                                                                         os::REG_DWORD, os::RegistryData(std::uint32_t{0}));
  EXPECT_EQ(std::get<std::uint32_t>(missing), 0u);
  EXPECT_THROW(get_registry_key_value_data_by_key_path_and_value_name("SOFTWARE\\Quarn\\QuarnSync", "None"),
               os::RegistryValueNotFoundError);
  // The value exists but holds a string, so asking for a DWORD is an assertion failure, distinct
  // from "not found".
  EXPECT_THROW(get_registry_key_value_data_by_key_path_and_value_name("SOFTWARE\\Quarn\\QuarnSync", "InstallPath",
                                                                      os::REG_DWORD),
               AssertionError);
}

// A machine file that cannot be trusted reads as empty, and the log tells why: once per reason.
TEST(WinRegistryUtils, AnIgnoredMachineFileIsAWarningOncePerReason) {
  TempDir dir;
  test_support::ScopedMachineRegistry hklm(dir);
  // Mode 0666 lets others write, which is the reason the file is ignored. The owner is the running
  // user, so the ownership half of the rule is met.
  hklm.set(R"({"SOFTWARE\\Quarn\\QuarnSync": {"Skip": 1}})", 0666);
  // The expected warning contains the full file name, so this must match the name the fixture
  // gives to the file it has just written.
  const std::string file = (dir / "hklm-2.json").string();
  test_support::LogCapture capture;
  // Collects the warnings afresh at each call, so it can be used again after further reads.
  auto warnings = [&] {
    std::vector<std::string> texts;
    for (const auto& record : capture.records()) {
      if (record.level == log::Level::WARNING) texts.push_back(record.message);
    }
    return texts;
  };
  // Two reads fail alike, yet the list below holds a single warning.
  for (int read = 0; read < 2; ++read) {
    EXPECT_THROW(get_registry_key_values_by_key_path("SOFTWARE\\Quarn\\QuarnSync"), os::RegistryKeyNotFoundError);
  }
  EXPECT_EQ(warnings(), std::vector<std::string>{"Ignoring registry file " + file +
                                                 ": owned by uid " + std::to_string(::getuid()) +
                                                 " with mode 666; it must be owned by uid " +
                                                 std::to_string(::getuid()) + " and writable by its owner only"});
  // Goes in by another function to show that the "once" is not counted per entry point.
  EXPECT_THROW(open_registry_key("SOFTWARE\\Quarn\\QuarnSync"), os::RegistryKeyNotFoundError);
  EXPECT_EQ(warnings().size(), 1u) << "the same reason is told once";
}

TEST(WinPathUtils, CaseCorrectAndUnextendedPaths) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Mixed" / "Case");
  auto exact = (dir / "Mixed" / "Case").string();
  // The trailing slash is dropped from the result.
  EXPECT_EQ(path_utils::get_case_correct_sys_path(exact + "/"), exact);
  EXPECT_EQ(path_utils::get_case_correct_sys_path((dir / "missing").string()), std::nullopt);
  EXPECT_EQ(path_utils::convert_to_unextended_path("\\\\?\\/home/u/a"), "/home/u/a");
  EXPECT_EQ(path_utils::convert_to_unextended_path("/home/u/a"), "/home/u/a");
  // The path is 5001 characters long, beyond Linux's PATH_MAX of 4096.
  EXPECT_THROW(path_utils::convert_to_unextended_path("/" + std::string(5000, 'a')), EnvironmentError);
}

TEST(WinFileUtils, VersionsTimeStampsAndRedraws) {
  TempDir dir;
  auto binary = dir.write("quarn-sync", "x");
  auto readme = dir.write("readme", "x");
  // The version comes from this file beside the binary, not from the binary's content. "readme"
  // has no line in it and so reads as "unknown".
  dir.write(os::kVersionFileName, "quarn-sync 4.0.1.2\n");
  EXPECT_EQ(get_version_number(binary.string()), "4.0.1.2");
  EXPECT_EQ(get_version_number(readme.string()), "unknown");

  set_timestamps(binary.string(), 100, 1700000000);
  struct stat st {};
  ASSERT_EQ(::stat(binary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_THROW(set_timestamps((dir / "missing").string(), 1, 2), FSResourceNotFoundError);

  std::vector<std::string> redraws;
  // The hook captures a local list by reference, so the previous hook has to be restored before
  // the test returns.
  auto previous = os::set_shell_change_hook([&](const os::ShellChange& change) { redraws.push_back(change.path); });
  refresh_path("\\\\?\\/a/b");
  refresh_all_paths();
  os::set_shell_change_hook(previous);
  EXPECT_EQ(redraws, (std::vector<std::string>{"/a/b", ""}));

  EXPECT_FALSE(run_file_with_admin_privilege("/usr/bin/true", "", 1000));
  EXPECT_FALSE(win_platform_utils::get_hardware_type().empty());
  EXPECT_EQ(get_windows_folder_sys_path(), std::nullopt);

  try {
    convert_win32_errors_to_os_errors([] { throw os::WindowsError(183, "MoveFileExW", "Cannot create a file"); });
    FAIL();
  } catch (const os::OSError& error) {
    // Windows error 183 (already exists) maps to EEXIST, and the original number stays available.
    EXPECT_EQ(error.error_number(), EEXIST);
    EXPECT_EQ(error.winerror(), 183);
  }
}

TEST(Shell, OpenFolderStartsTheOpenerWithTheFolderAsItsArgument) {
  TempDir dir;
  // The opener writes its argument aside and renames it into place: once "opened" exists, it is whole.
  auto script = dir.write("opener",
                          "#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$1\" > \"$d/opening\"\nmv \"$d/opening\" \"$d/opened\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The blank and the semicolon would split the name or start a command if it passed through a
  // shell unquoted. The script writes "$1" alone, so the whole name must arrive as one argument.
  os::open_folder((dir / "My Folder; rm -rf x").string(), script.string());
  auto opened = dir / "opened";
  // The opener may still be running when the call returns, so its result is polled for.
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(opened); }));
  std::ifstream in(opened);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, (dir / "My Folder; rm -rf x").string());
  // An opener that cannot be started is reported to the caller at once as a system error.
  EXPECT_THROW(os::open_folder("/tmp", (dir / "no-such-opener").string()), std::system_error);
}

}  // namespace
}  // namespace quarn
