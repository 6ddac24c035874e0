// The quarn-sync program, run as a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "db_model/db.h"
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
  return run_program(built_program_path("quarn-sync"), arguments, environment);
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

  const ProgramResult unknown = run_quarn_sync({"--bogus"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_THAT(unknown.err, HasSubstr("unrecognised argument --bogus"));
}

TEST(QuarnSyncProgramTest, OverridesApplyOrStopTheStart) {
  const ProgramResult accepted = run_quarn_sync({"-o", "executor.max_number_upload_threads=3 auto_update.enabled=False"});
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;

  const ProgramResult refused = run_quarn_sync({"-o", "client.app_name=X"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("Configuration setting with name client.app_name is not overridable.\n"));

  const ProgramResult unknown_key = run_quarn_sync({"--override=no.such.key=1"});
  EXPECT_EQ(unknown_key.exit_code, 1);
  EXPECT_THAT(unknown_key.err, HasSubstr("no.such.key"));
}

TEST(QuarnSyncProgramTest, BadModeOrLayerStopsTheStart) {
  const ProgramResult bad_mode = run_quarn_sync({}, {{"SYNC_MODE", "drive"}});
  EXPECT_EQ(bad_mode.exit_code, 1);
  EXPECT_THAT(bad_mode.err, HasSubstr("SYNC_MODE is set to \"drive\""));

  const ProgramResult bad_layer = run_quarn_sync({}, {{"SYNC_ENV", "nosuchlayer"}});
  EXPECT_EQ(bad_layer.exit_code, 1);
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
  EXPECT_FALSE(std::filesystem::exists(data / "sync.db"));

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

  // Any other failure stops it with the failure alert.
  std::ofstream(data / "last_migration_version", std::ios::trunc) << "39";
  std::ofstream(data / "sync.db", std::ios::trunc) << std::string(4096, 'x');
  ProgramResult failed = run_quarn_sync({}, environment);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(failed.err, HasSubstr("Quarn Sync hit an unexpected problem\n"));
  EXPECT_EQ(read(data / "last_migration_version"), "39");
}

}  // namespace
}  // namespace quarn
