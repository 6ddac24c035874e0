// The migration runner over steps that record what they see: which steps run for each stored
// number, what the version file holds after each step, failures, preflights and step names.
#include "sync/migration/migration_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "db_model/db_model.h"
#include "support/log_capture.h"
#include "support/migration_test_support.h"
#include "sync/migration/migrations/active_migrations.h"
#include "table_schemas/item_mapping_between_fs.h"

namespace quarn {
namespace {

using test_support::MigrationTest;

// The numbers have gaps: no step carries 21 to 23 or 27 to 29. A stored 22 is therefore a legal
// value with no step of its own, and the next step due after it is 24.
const std::vector<int> kActiveNumbers = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                         18, 19, 20, 24, 25, 26, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

// The steps a run should execute for a stored number, in the order it should execute them. The
// comparison is strict because the stored number is the last step already applied: 22 gives 24,
// 25, 26, 30 and so on, and 40 gives an empty list. The ascending order comes from kActiveNumbers,
// which must stay sorted for that reason.
std::vector<int> numbers_above(int stored) {
  std::vector<int> numbers;
  for (int number : kActiveNumbers) {
    if (number > stored) numbers.push_back(number);
  }
  return numbers;
}

// What the fake steps saw: the steps whose `up` ran with the version file's content at that
// moment, and each postflight.
struct Journal {
  // Filled together with file_at_start in `up`, so the same index in both describes the same step.
  // The postflights keep their own index, because a step refused by its preflight has a postflight
  // but no entry here.
  std::vector<int> ran;
  std::vector<std::optional<std::string>> file_at_start;
  std::vector<std::pair<int, bool>> postflights;
};

// Each field names one step number. The default of -1 matches no step, so a default FakeBehaviour
// lets every step run and succeed.
struct FakeBehaviour {
  int fail_in_up = -1;         // this step throws in up
  int skip_by_preflight = -1;  // this step's preflight says no
  int not_built = -1;          // this step is not built in this release
};

// Writes what happens to it into a Journal it doesn't own, so the journal must outlive the runner.
// All the steps of a run get the same FakeBehaviour, and each one compares the numbers in it with
// its own.
class FakeMigration : public Migration {
 public:
  FakeMigration(int number, Journal& journal, FakeBehaviour behaviour, std::string class_name)
      : number_(number), journal_(journal), behaviour_(behaviour), class_name_(std::move(class_name)) {}
  std::string class_name() const override { return class_name_; }
  // Built from number_, while the class name comes from the caller. A test can thus make the two
  // names disagree about the step's number.
  std::string module_name() const override { return fmt::format("migration_{}_fake", number_); }
  bool preflight() override { return number_ != behaviour_.skip_by_preflight; }
  bool is_built() const override { return number_ != behaviour_.not_built; }
  void up() override {
    // Recorded before the possible throw below, so a step that fails still shows up as having been
    // run.
    journal_.ran.push_back(number_);
    journal_.file_at_start.push_back(MigrationTest::version_file_content());
    if (number_ == behaviour_.fail_in_up) throw std::runtime_error("step failed");
  }
  void postflight(bool executed) override { journal_.postflights.emplace_back(number_, executed); }

 private:
  int number_;
  Journal& journal_;
  FakeBehaviour behaviour_;
  std::string class_name_;
};

// The fake steps of every active number, listed out of order (the runner sorts them).
std::vector<MigrationFactory> fake_steps(Journal& journal, FakeBehaviour behaviour = {}) {
  std::vector<MigrationFactory> factories;
  for (auto it = kActiveNumbers.rbegin(); it != kActiveNumbers.rend(); ++it) {
    const int number = *it;
    // The factories are called after this function has returned, so the number and the behaviour
    // are captured by copy. Only the journal is captured by reference, and it belongs to the
    // caller.
    factories.push_back([number, &journal, behaviour] {
      return std::make_unique<FakeMigration>(number, journal, behaviour, fmt::format("Migration_{}_Fake", number));
    });
  }
  return factories;
}

// Leaves a "sync.db" with the mapping table on disk, which is how a case imitates an earlier
// installation that has no version file. The model is closed again so that the test holds no
// connection while the runner looks at the file.
void create_sync_db_with_mapping_table() {
  DBModel::init(MigrationTest::sync_db(), {&ItemMappingBetweenFS::model_class()});
  DBModel::close();
}

class MigrationRunnerTest : public MigrationTest {};

TEST_F(MigrationRunnerTest, RunsTheStepsAboveTheStoredNumberAndRecordsEachOne) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool sync_db_with_mapping_table;
    std::vector<int> expected;
  };
  // Text that is not a whole number counts as 0, which is why the application version, the NUL
  // characters and the empty file all expect every step. A missing file is different: without the
  // mapping table it means a fresh installation, and no step runs.
  const std::vector<Case> cases = {
      {"no file and no database: a fresh installation", std::nullopt, false, {}},
      {"no file but the mapping table: continue after 18", std::nullopt, true, numbers_above(18)},
      {"22", "22", false, numbers_above(22)},
      {"white space around the number", " 22\n", false, numbers_above(22)},
      {"an application version from before the numbered scheme", "4.0.1234", false, kActiveNumbers},
      {"the current version", "40", false, {}},
      {"two NUL characters", std::string("\0\0", 2), false, kActiveNumbers},
      {"an empty file", "", false, kActiveNumbers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The version file and "sync.db" of the case before would otherwise decide this one, since the
    // runner looks at both.
    std::filesystem::remove_all(dir_ / "data");
    if (c.file) write_version_file(*c.file);
    if (c.sync_db_with_mapping_table) create_sync_db_with_mapping_table();

    Journal journal;
    MigrationRunner runner(fake_steps(journal));
    runner.run_required_migrations();

    EXPECT_EQ(journal.ran, c.expected);
    // Holds for the cases without any step to run as well: a fresh installation gets the newest
    // number written straight away.
    EXPECT_EQ(version_file_content(), "40");
    EXPECT_TRUE(runner.is_migration_version_uptodate());
    // After each step the file holds that step's number.
    for (std::size_t i = 1; i < journal.ran.size(); ++i) {
      // With 22 stored, the steps are 24, 25, 26 and so on, and step 25 must find "24" in the
      // file. The loop starts at 1 because the first step has no predecessor.
      EXPECT_EQ(journal.file_at_start[i], std::to_string(journal.ran[i - 1])) << "before step " << journal.ran[i];
    }
    if (!journal.ran.empty()) {
      // The first step still finds the original text, such as " 22" with its line break, or no
      // file at all. The runner writes nothing between reading the number and starting the first
      // step.
      EXPECT_EQ(journal.file_at_start.front(), c.file);
    }
    // The check for an earlier installation never creates "sync.db".
    EXPECT_EQ(std::filesystem::exists(sync_db()), c.sync_db_with_mapping_table);
  }
}

// The content would be "40" with or without a rewrite, so the test compares the file's inode
// number from before and after the run.
TEST_F(MigrationRunnerTest, TheCurrentVersionIsNotWrittenAgain) {
  write_version_file("40");
  struct stat before {};
  ASSERT_EQ(::stat(version_file().c_str(), &before), 0);
  Journal journal;
  MigrationRunner(fake_steps(journal)).run_required_migrations();
  EXPECT_TRUE(journal.ran.empty());
  struct stat after {};
  ASSERT_EQ(::stat(version_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a rewrite would have renamed a new file over it
}

// The stored 41 lies above 40, the newest step. The runner must refuse before it runs a step or
// writes the file, so both are checked after the error.
TEST_F(MigrationRunnerTest, ANewerNumberStopsWithoutChangingAnything) {
  write_version_file("41");
  Journal journal;
  MigrationRunner runner(fake_steps(journal));
  try {
    runner.run_required_migrations();
    FAIL() << "expected DownMigrationNotSupportedError";
  } catch (const DownMigrationNotSupportedError& error) {
    EXPECT_STREQ(error.what(), "current:40, previous:41");
  }
  EXPECT_TRUE(journal.ran.empty());
  EXPECT_EQ(version_file_content(), "41");
}

// Starting from 30, steps 31 and 32 are applied and recorded, and 33 throws inside `up`. The file
// stays at 32, so the next start begins with 33 again. A step must therefore cope with being
// started more than once.
TEST_F(MigrationRunnerTest, AFailedStepIsRunAgainAtTheNextStart) {
  write_version_file("30");
  Journal journal;
  EXPECT_THROW(MigrationRunner(fake_steps(journal, {.fail_in_up = 33})).run_required_migrations(), std::runtime_error);
  EXPECT_EQ(journal.ran, (std::vector<int>{31, 32, 33}));
  EXPECT_EQ(version_file_content(), "32");
  // An error passes out without the failed step's postflight.
  EXPECT_EQ(journal.postflights, (std::vector<std::pair<int, bool>>{{31, true}, {32, true}}));

  // A new journal and the default behaviour stand for a new start of the program in which step 33
  // succeeds.
  Journal next_start;
  MigrationRunner(fake_steps(next_start)).run_required_migrations();
  EXPECT_EQ(next_start.ran, numbers_above(32));
  EXPECT_EQ(version_file_content(), "40");
}

// Step 38 never reaches `up`, but its postflight is called with false and the run goes on to 39
// and 40. Because the number moves past 38, the step isn't offered again at a later start.
TEST_F(MigrationRunnerTest, AStepWhosePreflightSaysNoCountsAsApplied) {
  write_version_file("37");
  Journal journal;
  MigrationRunner(fake_steps(journal, {.skip_by_preflight = 38})).run_required_migrations();
  EXPECT_EQ(journal.ran, (std::vector<int>{39, 40}));
  EXPECT_EQ(journal.postflights, (std::vector<std::pair<int, bool>>{{38, false}, {39, true}, {40, true}}));
  EXPECT_EQ(version_file_content(), "40");
}

TEST_F(MigrationRunnerTest, AStepThatIsNotBuiltStopsTheRunBeforeItAndOnlyTheLastRealStepIsRecorded) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    bool sync_db_with_mapping_table;
    int not_built;
    std::vector<int> expected;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"22, 26 not built", "22", false, 26, {24, 25}, "25"},
      {"an application version, 3 not built", "4.0.1234", false, 3, {1, 2}, "2"},
      {"no file but the mapping table, 19 not built: 18 is recorded", std::nullopt, true, 19, {}, "18"},
      {"the first step due is not built", "24", false, 25, {}, "24"},
      {"a step below the stored number does not matter", "22", false, 12, numbers_above(22), "40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "data");
    if (c.file) write_version_file(*c.file);
    if (c.sync_db_with_mapping_table) create_sync_db_with_mapping_table();
    // The second start shows that the stop is stable. With 22 stored and 26 not built, the first
    // start runs 24 and 25 and records 25; the second reads 25, meets 26 again and runs nothing.
    // In the last case the first start reaches 40, which leaves nothing for the second.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "next start");
      test_support::LogCapture capture;
      Journal journal;
      MigrationRunner runner(fake_steps(journal, {.not_built = c.not_built}));
      // Stopping before such a step is a normal end of the run and not an error, unlike a step
      // that throws.
      ASSERT_NO_THROW(runner.run_required_migrations());
      EXPECT_EQ(journal.ran, start == 0 ? c.expected : std::vector<int>{});
      EXPECT_EQ(version_file_content(), c.recorded);
      // A run that stopped early must not pass for an up-to-date one, even though it ended without
      // an error.
      EXPECT_EQ(runner.is_migration_version_uptodate(), c.recorded == "40");
      // The log capture is new for each start, so the message must appear at both of them and not
      // just at the first.
      if (c.recorded != "40") {
        EXPECT_TRUE(capture.contains(fmt::format(
            "Migration Migration_{}_Fake is not built in this release: the migrations stop before it, and the migration "
            "version stays at {}, the last step applied",
            c.not_built, c.recorded)));
      }
    }
  }
}

// Both added steps have the module name migration_39_fake. "Migration39" breaks the pattern for
// class names, and "Migration_40_Fake" names another number than its module. If either were
// accepted, a further 39 would turn up in the journal.
TEST_F(MigrationRunnerTest, AStepThatIsNotProperlyNamedIsLeftOut) {
  write_version_file("38");
  Journal journal;
  std::vector<MigrationFactory> factories = fake_steps(journal);
  factories.push_back([&journal] { return std::make_unique<FakeMigration>(39, journal, FakeBehaviour{}, "Migration39"); });
  factories.push_back(
      [&journal] { return std::make_unique<FakeMigration>(39, journal, FakeBehaviour{}, "Migration_40_Fake"); });
  MigrationRunner(std::move(factories)).run_required_migrations();
  EXPECT_EQ(journal.ran, (std::vector<int>{39, 40}));
}

TEST_F(MigrationRunnerTest, StepNumbersAreReadFromBothNames) {
  EXPECT_EQ(migration_version_from_names("Migration_24_TriggerRedownloadOfCorruptedFiles",
                                         "migration_24_trigger_redownload_of_corrupted_files"),
            24);
  struct Case {
    std::string class_name;
    std::string module_name;
    std::string error;
  };
  // In order: no underscore before the number, an underscore inside the descriptive part, a
  // capital letter in the module name, the number in the wrong place, and two valid names with
  // different numbers. The first two errors quote the class name, the next two the module name.
  const std::vector<Case> cases = {
      {"Migration24_X", "migration_24_x", "Migration class name is invalid: Migration24_X."},
      {"Migration_24_X_Y", "migration_24_x", "Migration class name is invalid: Migration_24_X_Y."},
      {"Migration_24_X", "migration_24_X", "Migration module name is invalid: migration_24_X."},
      {"Migration_24_X", "migration_x_24", "Migration module name is invalid: migration_x_24."},
      {"Migration_24_X", "migration_25_x", "Migration version should be the same in module and class."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.class_name + " " + c.module_name);
    try {
      migration_version_from_names(c.class_name, c.module_name);
      // Reached only when nothing was thrown. ADD_FAILURE lets the loop go on, so the remaining
      // cases are still checked.
      ADD_FAILURE() << "expected ValueError";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.error);
    }
  }
}

// Checks the real list and not the fakes: the factories must give exactly kActiveNumbers, already
// in ascending order. Adding a step to the release means adding its number there too.
TEST_F(MigrationRunnerTest, TheActiveStepsAreTheReleasedNumbersWithProperNames) {
  std::vector<int> numbers;
  for (const MigrationFactory& factory : active_migrations()) {
    const std::unique_ptr<Migration> migration = factory();
    const auto number = static_cast<int>(migration->get_migration_version());
    numbers.push_back(number);
    EXPECT_EQ(migration->to_string(), migration->class_name());
    // The underscore after the number matters: without it, the prefix for step 2 would also fit
    // the class name of step 24.
    EXPECT_TRUE(migration->class_name().starts_with(fmt::format("Migration_{}_", number)));
  }
  EXPECT_EQ(numbers, kActiveNumbers);
}

TEST_F(MigrationRunnerTest, TheVersionFileIsReplacedWholeAndAnUnreadableOneCountsAsMissing) {
  MigrationRunner runner(std::vector<MigrationFactory>{});
  runner.persist_migration_version(7);
  runner.persist_migration_version(12);
  EXPECT_EQ(version_file_content(), "12");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(version_file()).parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // Exactly one name may be left after two writes, so whatever the replacement uses on the way
  // must be gone from the folder.
  EXPECT_EQ(names, std::vector<std::string>{"last_migration_version"});

  std::filesystem::remove(version_file());
  EXPECT_EQ(runner.read_last_migration_version(), std::nullopt);
  // A folder at that path exists but can't be read as a file. The result is the same as for no
  // file, and not an error.
  std::filesystem::create_directory(version_file());
  EXPECT_EQ(runner.read_last_migration_version(), std::nullopt);
}

TEST_F(MigrationRunnerTest, AFifoOrALinkAtTheVersionFileIsNeitherWaitedOnNorFollowed) {
  std::filesystem::create_directories(std::filesystem::path(version_file()).parent_path());
  ASSERT_EQ(::mkfifo(version_file().c_str(), 0600), 0);
  // The run gets a thread of its own, so that a blocking open shows up as a timeout here instead
  // of hanging the whole test program.
  auto run = std::async(std::launch::async, [] { MigrationRunner(std::vector<MigrationFactory>{}).run_required_migrations(); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Blocked in open(2) on the FIFO: a writer that comes and goes lets it go on, and the test fails.
    ::close(::open(version_file().c_str(), O_WRONLY | O_NONBLOCK));
    // The future comes from std::async, so its destructor would wait for the thread anyway. The
    // run has to be released first, or leaving the test would hang.
    run.wait();
    FAIL() << "the runner waited on a FIFO at the version file";
  }
  // Rethrows here whatever the runner threw on its thread.
  run.get();
  // Unreadable counts as missing: a fresh installation, whose version replaces the FIFO.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(version_file())));
  // This runner was given no steps at all and still writes "40", so the number for a fresh
  // installation doesn't depend on the list of steps passed in.
  EXPECT_EQ(version_file_content(), "40");

  const std::filesystem::path elsewhere = dir_ / "elsewhere";
  std::ofstream(elsewhere) << "22";
  std::filesystem::remove(version_file());
  // The target holds a valid "22". Had the link been followed, the steps from 24 on would run;
  // instead the file counts as missing, and the installation as fresh.
  std::filesystem::create_symlink(elsewhere, version_file());
  Journal journal;
  MigrationRunner runner(fake_steps(journal));
  EXPECT_EQ(runner.read_last_migration_version(), std::nullopt);
  runner.run_required_migrations();
  EXPECT_TRUE(journal.ran.empty());
  EXPECT_FALSE(std::filesystem::is_symlink(version_file()));
  EXPECT_EQ(version_file_content(), "40");
  std::ifstream target(elsewhere);
  // The new version replaced the link itself, so the file it pointed to keeps its content.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "22");
}

// Runs `body` on a thread of its own without the capabilities that let root ignore folder modes
// (capabilities are per thread; the thread ends with them dropped), so that modes apply as they do
// for any user.
void run_without_root_overrides(const std::function<void()>& body) {
  // Carries an exception from the thread to the caller. One that left the thread's function would
  // end the whole program through std::terminate.
  std::exception_ptr error;
  std::thread thread([&] {
    try {
      // Process id 0 means the calling thread. Version 3 of the interface passes 64 capability
      // bits in two structures of 32 bits each, hence the array of two below.
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget");
      const std::uint32_t overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
      // Both capabilities have numbers below 32, so their bits are in the first structure. Only
      // the effective set is cut, because that is the one the kernel consults for access checks.
      // For a user without these capabilities the line changes nothing.
      data[0].effective &= ~overrides;
      if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset");
      body();
    } catch (...) {
      error = std::current_exception();
    }
  });
  thread.join();
  if (error) std::rethrow_exception(error);
}

TEST_F(MigrationRunnerTest, AFolderThatRefusesToBeFlushedDoesNotFailAVersionThatWasWritten) {
  // A folder this user may write but not open for reading: its fsync cannot be had, as on the FUSE
  // and network mounts that refuse an fsync of a folder.
  const std::filesystem::path folder = std::filesystem::path(version_file()).parent_path();
  std::filesystem::create_directories(folder);
  write_version_file("30");
  // Mode 0300 gives write and search permission without read. Files in the folder can still be
  // created and renamed, but opening the folder itself for reading fails.
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  Journal journal;
  EXPECT_NO_THROW(run_without_root_overrides([&] { MigrationRunner(fake_steps(journal)).run_required_migrations(); }));
  ::chmod(folder.c_str(), 0700);
  // All ten steps from 31 to 40 ran, so the refused flush stopped neither the first write of the
  // version nor a later one.
  EXPECT_EQ(journal.ran, numbers_above(30));
  EXPECT_EQ(version_file_content(), "40");
}

// Surrounding white space and a plus sign are accepted. Otherwise the whole text must be a number:
// "22x" gives 0 and not 22, and a number too large for the type gives 0 instead of an exception.
// As 0 lies below the first step, such a file makes all the steps run.
TEST(LastMigrationVersionText, ParsesIntegersOnly) {
  EXPECT_EQ(parse_last_migration_version("22"), 22);
  EXPECT_EQ(parse_last_migration_version("\t22 \n"), 22);
  EXPECT_EQ(parse_last_migration_version("+5"), 5);
  EXPECT_EQ(parse_last_migration_version("4.0.1234"), 0);
  EXPECT_EQ(parse_last_migration_version("22x"), 0);
  EXPECT_EQ(parse_last_migration_version(""), 0);
  EXPECT_EQ(parse_last_migration_version(std::string_view("\0\0", 2)), 0);
  EXPECT_EQ(parse_last_migration_version("99999999999999999999"), 0);
}

}  // namespace
}  // namespace quarn
