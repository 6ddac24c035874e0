// The quarn-sync program, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "db_model/db.h"
#include "os/file_holders.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test_support::built_program_path;
using test_support::ProgramResult;
using test_support::run_program;

using Environment = std::map<std::string, std::optional<std::string>>;

// The program logs into a private data folder and, as a packaged build, not to its standard output.
ProgramResult run_quarn_sync(const std::vector<std::string>& arguments, Environment environment = {}) {
  test_support::TempDir data;
  environment.try_emplace("SYNC_ENV", std::nullopt);
  environment.try_emplace("SYNC_MODE", std::nullopt);
  environment.try_emplace("XDG_DATA_HOME", data.path().string());
  environment.try_emplace("QUARN_FROZEN_BUILD", "1");
  // The program runs until told to stop: once it has reported, it is asked to.
  return test_support::run_program_until_output(built_program_path("quarn-sync"), arguments, environment, "Platform: ",
                                                SIGTERM);
}

TEST(QuarnSyncProgramTest, ReportsVersionModeLayerAndPlatform) {
  const ProgramResult result = run_quarn_sync({});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, StartsWith("Quarn Sync 4.0.8127 (b771664f9)\n"));
  EXPECT_THAT(result.out, HasSubstr("Run mode: GEN4\n"));
  EXPECT_THAT(result.out, HasSubstr("Environment layer: none\n"));
  EXPECT_THAT(result.out, HasSubstr("Platform: Linux/"));
  EXPECT_THAT(result.out, HasSubstr(sizeof(void*) == 8 ? "/64bit)\n" : "/32bit)\n"));

  // The pindle layer logs to standard output too: quiet keeps the log lines out of the report.
  const ProgramResult pindle = run_quarn_sync({"-q"}, {{"SYNC_ENV", "pindle"}, {"SYNC_MODE", "QUARN_DESKTOP"}});
  ASSERT_EQ(pindle.exit_code, 0) << pindle.err;
  EXPECT_THAT(pindle.out, StartsWith("Quarn Sync-pindle 4.0.8127"));
  EXPECT_THAT(pindle.out, HasSubstr("Run mode: QUARN_DESKTOP\n"));
  EXPECT_THAT(pindle.out, HasSubstr("Environment layer: quarn.conf.pindle\n"));
}

TEST(QuarnSyncProgramTest, VersionAndHelp) {
  const ProgramResult version = run_quarn_sync({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "Quarn Sync 4.0.8127\n");

  const ProgramResult help = run_quarn_sync({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, StartsWith("Usage: quarn-sync"));
  EXPECT_THAT(help.out, HasSubstr("--override"));

  // Arguments meant for another part of the system are ignored.
  const ProgramResult unknown = run_quarn_sync({"--bogus", "--open-file", "/home/me/a.txt"});
  EXPECT_EQ(unknown.exit_code, 0) << unknown.err;
  EXPECT_THAT(unknown.out, HasSubstr("Run mode: GEN4\n"));
}

TEST(QuarnSyncProgramTest, AMalformedCommandLineExitsWithTwoAndTheUsage) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--no"}, {"-ppid", "abc"}, {"-ppid", "-1"}, {"-n"}, {"-n", "elsewhere"},
        {"--logs-folder"}}) {
    SCOPED_TRACE(arguments.front());
    const ProgramResult result = run_quarn_sync(arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_THAT(result.err, StartsWith("Usage: quarn-sync"));
    EXPECT_THAT(result.err, HasSubstr("quarn-sync: error: "));
    EXPECT_EQ(result.out, "");
  }
}

TEST(QuarnSyncProgramTest, OverridesApplyOrStopTheStart) {
  const ProgramResult accepted = run_quarn_sync({"-o", "executor.max_number_upload_threads=3 auto_update.enabled=False"});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  // Another deployment's web site, beside its addresses.
  const ProgramResult site = run_quarn_sync(
      {"-o", "api.url=https://127.0.0.1:8443/2.0/ contact.url.quarn_default_homepage=https://127.0.0.1:8443/ "
             "client.company_website=127.0.0.1:8443"});
  EXPECT_EQ(site.exit_code, 0) << site.err;

  // A refused override is a crash before the application object exists: -1, seen as 255.
  const ProgramResult refused = run_quarn_sync({"-o", "client.app_name=X"});
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("Configuration setting with name client.app_name is not overridable.\n"));

  const ProgramResult unknown_key = run_quarn_sync({"--override=no.such.key=1"});
  EXPECT_EQ(unknown_key.exit_code, 255);
  EXPECT_THAT(unknown_key.err, HasSubstr("no.such.key"));
}

TEST(QuarnSyncProgramTest, BadModeOrLayerStopsTheStart) {
  const ProgramResult bad_mode = run_quarn_sync({}, {{"SYNC_MODE", "drive"}});
  EXPECT_EQ(bad_mode.exit_code, 255);
  EXPECT_THAT(bad_mode.err, HasSubstr("SYNC_MODE is set to \"drive\""));

  const ProgramResult bad_layer = run_quarn_sync({}, {{"SYNC_ENV", "nosuchlayer"}});
  EXPECT_EQ(bad_layer.exit_code, 255);
  EXPECT_THAT(bad_layer.err, HasSubstr("Configuration layer bin.conf.nosuchlayer does not exist."));
}

TEST(QuarnSyncProgramTest, MigratesTheStoredDataBeforeItStarts) {
  const test_support::TempDir home;
  const std::filesystem::path data = home.path() / "Quarn Sync";
  std::filesystem::create_directories(data);
  auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const Environment environment = {{"XDG_DATA_HOME", home.path().string()}};

  // A fresh installation records the current version and runs no step.
  ProgramResult fresh = run_quarn_sync({}, environment);
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(read(data / "last_migration_version"), "40");
  const std::string fresh_log = read(data / "Logs" / "Quarn Sync-4.0.8127.log");
  EXPECT_THAT(fresh_log, HasSubstr("This is a fresh installation, persist the current migration version: 40"));
  EXPECT_THAT(fresh_log, Not(HasSubstr("Running migration")));

  // Data of an older release is converted: local_item of step 16's time gets native_item_type.
  {
    DB db((data / "sync.db").string());
    db.query("CREATE TABLE local_item (local_id INTEGER NOT NULL, item_type INTEGER, parent_item_id INTEGER, name "
             "VARCHAR COLLATE NOCASE, content_created_at INTEGER, content_updated_at INTEGER, size INTEGER, "
             "is_deleted INTEGER, inode VARCHAR, checksum VARCHAR, PRIMARY KEY (local_id))");
    db.insert("INSERT INTO local_item (local_id, item_type, name, inode) VALUES (1, 0, 'a.txt', '5')");
    db.commit();
  }
  std::ofstream(data / "last_migration_version", std::ios::trunc) << "16";
  ProgramResult upgraded = run_quarn_sync({}, environment);
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.err;
  // Every step from 17 on ran, and the current version is recorded.
  EXPECT_EQ(read(data / "last_migration_version"), "40");
  {
    DB db((data / "sync.db").string());
    EXPECT_TRUE(db.has_column("local_item", "native_item_type"));
    EXPECT_EQ(db.fetch_all("SELECT name FROM local_item")[0][0], DBValue("a.txt"));
  }

  // Data of a newer release stops the start with the upgrade alert and is left alone.
  std::ofstream(data / "last_migration_version", std::ios::trunc) << "41";
  ProgramResult newer = run_quarn_sync({}, environment);
  EXPECT_EQ(newer.exit_code, 1);
  EXPECT_THAT(newer.err, HasSubstr("Upgrade to a newer version of Quarn Sync\n"));
  EXPECT_THAT(newer.out, Not(HasSubstr("Run mode")));
  EXPECT_EQ(read(data / "last_migration_version"), "41");

  // Any other failure stops it with the failure alert: step 40 finds local_item without its columns.
  std::ofstream(data / "last_migration_version", std::ios::trunc) << "39";
  std::filesystem::remove(data / "sync.db");
  {
    DB db((data / "sync.db").string());
    db.query("CREATE TABLE local_item (local_id INTEGER)");
  }
  ProgramResult failed = run_quarn_sync({}, environment);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.err, HasSubstr("Quarn Sync hit an unexpected problem\n"));
  EXPECT_EQ(read(data / "last_migration_version"), "39");
}

TEST(QuarnSyncProgramTest, ADamagedDatabaseStopsTheStartNamingTheFileAndTheFaultAndIsKept) {
  struct Case {
    std::string name;
    std::optional<std::string> version_file;  // none: the runner looks into sync.db for an earlier run
    std::function<void(const std::filesystem::path&)> damage;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"random bytes, no version file", std::nullopt,
       [](const std::filesystem::path& db) { std::ofstream(db, std::ios::binary) << std::string(4096, 'x'); },
       "file is not a database"},
      {"random bytes, a step to run", "39",
       [](const std::filesystem::path& db) { std::ofstream(db, std::ios::binary) << std::string(4096, 'x'); },
       "file is not a database"},
      {"a folder", std::nullopt,
       [](const std::filesystem::path& db) {
         std::filesystem::create_directory(db);
         std::ofstream(db / "kept.txt") << "the user's";
       },
       "a folder is in its place"},
      {"a symbolic link", "39",
       [](const std::filesystem::path& db) {
         std::ofstream(db.string() + ".elsewhere") << "";
         std::filesystem::create_symlink(db.string() + ".elsewhere", db);
       },
       "a symbolic link is in its place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempDir home;
    const std::filesystem::path data = home.path() / "Quarn Sync";
    const std::filesystem::path logs = home.path() / "logs";
    std::filesystem::create_directories(data);
    const std::filesystem::path sync_db = data / "sync.db";
    c.damage(sync_db);
    if (c.version_file) std::ofstream(data / "last_migration_version") << *c.version_file;
    const auto before = std::filesystem::symlink_status(sync_db).type();

    const ProgramResult result =
        run_quarn_sync({"--logs-folder", logs.string()}, {{"XDG_DATA_HOME", home.path().string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, HasSubstr("Quarn Sync cannot open its data\nThe database file " + sync_db.string() +
                                      " is damaged: " + c.fault + ". The file has been kept as it is."));
    EXPECT_THAT(result.err, Not(HasSubstr("upgrade")));
    EXPECT_THAT(result.out, Not(HasSubstr("Run mode")));
    std::ifstream log_file(logs / "Quarn Sync-4.0.8127.log");
    const std::string log(std::istreambuf_iterator<char>(log_file), {});
    EXPECT_THAT(log, HasSubstr("The database file " + sync_db.string() + " is damaged: " + c.fault));
    // The file is the user's: kept where it is, as it is, and not replaced.
    EXPECT_EQ(std::filesystem::symlink_status(sync_db).type(), before);
    EXPECT_FALSE(std::filesystem::exists(data / "sync.db.corrupt"));
    if (before == std::filesystem::file_type::regular) {
      std::ifstream in(sync_db, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
    }
    EXPECT_EQ(c.version_file.has_value(), std::filesystem::exists(data / "last_migration_version"));
  }
}

TEST(QuarnSyncProgramTest, AFolderInPlaceOfAReplaceableDatabaseIsMovedAsideAndTheStartGoesOn) {
  const test_support::TempDir home;
  const std::filesystem::path data = home.path() / "Quarn Sync";
  std::filesystem::create_directories(data / "monitor_state.db");
  std::ofstream(data / "monitor_state.db" / "kept.txt") << "the user's";
  std::ofstream(data / "last_migration_version") << "12";  // step 13 opens monitor_state.db

  const ProgramResult result = run_quarn_sync({}, {{"XDG_DATA_HOME", home.path().string()}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Run mode: GEN4\n"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "monitor_state.db"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "monitor_state.db.corrupt" / "kept.txt"));
  // 13 ran (nothing to convert in the fresh file), and every step after it.
  std::ifstream version(data / "last_migration_version");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(version), {}), "40");
}

// Whether a process other than this one has the file open.
bool held_by_another_process(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) return false;
  for (const os::FileHolder& holder : os::find_file_holders(file.string()).holders) {
    if (holder.pid != ::getpid()) return true;
  }
  return false;
}

// The mirror mode's data folder in `home` with a sync.db one migration behind, which another
// program holds in an exclusive transaction: an instance started over it waits in its migration,
// holding its single-instance lock, until `release`.
class HeldMigration {
 public:
  explicit HeldMigration(const std::filesystem::path& home) : data_(home / "Quarn Sync"), sync_db_(data_ / "sync.db") {
    std::filesystem::create_directories(data_);
    {
      DB db(sync_db_.string());
      db.query("CREATE TABLE unrelated (x INTEGER)");
    }
    std::ofstream(data_ / "last_migration_version") << "39";
    if (sqlite3_open_v2(sync_db_.c_str(), &holder_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(holder_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot hold " + sync_db_.string());
    }
  }
  ~HeldMigration() { release(); }
  HeldMigration(const HeldMigration&) = delete;
  HeldMigration& operator=(const HeldMigration&) = delete;

  const std::filesystem::path& data() const { return data_; }
  // Whether an instance reached the migration (and waits in it) within a minute.
  bool an_instance_waits() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!held_by_another_process(sync_db_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return held_by_another_process(sync_db_);
  }
  // Ends the transaction: the waiting instance migrates and goes on.
  void release() {
    if (holder_ == nullptr) return;
    sqlite3_exec(holder_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(holder_);
    holder_ = nullptr;
  }

 private:
  std::filesystem::path data_;
  std::filesystem::path sync_db_;
  sqlite3* holder_ = nullptr;
};

TEST(QuarnSyncProgramTest, ASecondInstanceStopsAtOnceWhileTheFirstMigratesWhateverTheirSessions) {
  const test_support::TempDir home;
  const std::filesystem::path runtime = home.path() / "runtime";
  std::filesystem::create_directory(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // Another program holds sync.db, so the first instance waits in its migration.
  HeldMigration migration(home.path());
  const std::filesystem::path& data = migration.data();

  // The first instance runs in a session (XDG_RUNTIME_DIR set), the second without one (ssh, cron).
  auto first = std::async(std::launch::async, [&] {
    return run_quarn_sync({}, {{"XDG_DATA_HOME", home.path().string()}, {"XDG_RUNTIME_DIR", runtime.string()}});
  });
  ASSERT_TRUE(migration.an_instance_waits()) << "the first instance did not reach its migration";

  const ProgramResult second = run_quarn_sync({}, {{"XDG_DATA_HOME", home.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(second.err, HasSubstr("Another instance of Quarn Sync is already running.\n"));
  EXPECT_THAT(second.out, Not(HasSubstr("Run mode")));
  // It stopped while the first still waits: it never touched the data.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  migration.release();
  const ProgramResult first_result = first.get();
  EXPECT_EQ(first_result.exit_code, 0) << first_result.err;
  EXPECT_THAT(first_result.out, HasSubstr("Run mode: GEN4\n"));
  std::ifstream version(data / "last_migration_version");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(version), {}), "40");
  // An orderly end gives the lock up and takes its file away.
  EXPECT_FALSE(std::filesystem::exists(data / ".Quarn Sync running"));
  EXPECT_FALSE(std::filesystem::exists(runtime / ".Quarn Sync running"));
}

// The drive mode keeps its data and its lock in a folder of its own; it still does not start beside
// a mirror-mode instance of the same user.
TEST(QuarnSyncProgramTest, TheDriveModeDoesNotStartBesideARunningMirrorModeInstance) {
  const test_support::TempDir home;
  // The mirror-mode instance waits in its migration, holding its lock.
  HeldMigration migration(home.path());
  auto mirror = std::async(std::launch::async,
                           [&] { return run_quarn_sync({}, {{"XDG_DATA_HOME", home.path().string()}}); });
  ASSERT_TRUE(migration.an_instance_waits()) << "the mirror-mode instance did not reach its migration";

  const ProgramResult drive =
      run_quarn_sync({}, {{"XDG_DATA_HOME", home.path().string()}, {"SYNC_MODE", "QUARN_DESKTOP"}});
  EXPECT_EQ(drive.exit_code, 0) << drive.err;
  EXPECT_THAT(drive.err,
              HasSubstr("An instance of Quarn Sync is already running. Close it before running Quarn\n"));
  EXPECT_THAT(drive.out, Not(HasSubstr("Run mode")));

  migration.release();
  const ProgramResult mirror_result = mirror.get();
  EXPECT_EQ(mirror_result.exit_code, 0) << mirror_result.err;
  EXPECT_THAT(mirror_result.out, HasSubstr("Run mode: GEN4\n"));

  // With no mirror-mode instance the drive mode starts.
  const ProgramResult alone =
      run_quarn_sync({}, {{"XDG_DATA_HOME", home.path().string()}, {"SYNC_MODE", "QUARN_DESKTOP"}});
  EXPECT_THAT(alone.out, HasSubstr("Run mode: QUARN_DESKTOP\n")) << alone.err;
}

}  // namespace
}  // namespace quarn
