// The command-line run against the loopback service when the sync folder found at start is not the
// one it synced, though it has the same path and the same inode number.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/client_program_fixture.h"

namespace quarn {
namespace {

using test_support::built_program_path;
using test_support::ProgramResult;
using test_support::RunningProgram;
using test_support::client_program::ClientProgramTest;
using test_support::client_program::eventually;
using test_support::client_program::read_file;
using test_support::client_program::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text of a row of the preferences of the run's "sync.db", and a change of it.
class SyncDatabase {
 public:
  explicit SyncDatabase(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path.string());
    }
  }
  ~SyncDatabase() { sqlite3_close(db_); }
  SyncDatabase(const SyncDatabase&) = delete;
  SyncDatabase& operator=(const SyncDatabase&) = delete;

  std::optional<std::string> preference(const std::string& name) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "SELECT value FROM preferences WHERE name = ?", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> value;
    if (sqlite3_step(statement) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    return value;
  }
  void set_preference(const std::string& name, const std::string& value) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "UPDATE preferences SET value = ? WHERE name = ?", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_finalize(statement);
  }

 private:
  sqlite3* db_ = nullptr;
};

std::optional<fs::path> find_sync_database(const fs::path& home) {
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.path().filename() == "sync.db") return entry.path();
  }
  return std::nullopt;
}

// The user's sync folder is removed and made again, empty, while the client does not run. On ext4
// the new folder gets the number of the folder it replaces nearly every time (the test cannot ask the
// kernel for that number, so the stored birth time is moved instead: the same folder number, another
// birth). The empty folder is not the one the client synced: nothing goes from the service, and the
// files come down again.
TEST_F(ClientProgramTest, ASyncFolderMadeAgainWithTheSameInodeNumberDeletesNothingOnTheService) {
  {
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                       environment(), password_ + "\n");
    ASSERT_TRUE(wait_until_syncing(cli));
    write_file(sync_folder() / "kept.txt", "made on this machine");
    ASSERT_TRUE(eventually([&] { return service_->find(user_, "kept.txt").has_value(); }));
    cli.send_signal(SIGTERM);
    const ProgramResult result = cli.wait();
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  fs::remove(sync_folder() / "kept.txt");
  {
    const std::optional<fs::path> path = find_sync_database(home_.path());
    ASSERT_TRUE(path);
    SyncDatabase db(*path);
    const std::optional<std::string> born = db.preference("sync_directory_creation_time");
    ASSERT_TRUE(born);
    if (std::stoll(*born) == 0) GTEST_SKIP() << "this file system keeps no birth times";
    db.set_preference("sync_directory_creation_time", std::to_string(std::stoll(*born) - 3600));
  }

  fs::remove(log_);
  RunningProgram again(built_program_path("quarn-sync-cli"), cli_arguments(), environment());
  ASSERT_TRUE(wait_until_syncing(again));
  EXPECT_TRUE(eventually([&] { return read_file(sync_folder() / "kept.txt") == "made on this machine"; }))
      << read_file(log_);
  // A change made after the start reaches the folder: by then the start's walk has been compared.
  service_->upload_file(user_, 0, "after.txt", "later");
  EXPECT_TRUE(eventually([&] { return read_file(sync_folder() / "after.txt") == "later"; }));
  EXPECT_TRUE(service_->find(user_, "kept.txt").has_value()) << "the service keeps the file";
  again.send_signal(SIGTERM);
  EXPECT_EQ(again.wait().exit_code, 0);
}

}  // namespace
}  // namespace quarn
