// The take-over of a previous installation as a user meets it, with the programs run as child
// processes against the loopback service over HTTPS: the desktop program reads the previous
// generation's user file right after the single-instance lock, and the first sync of the same user
// moves the old files that still have the service's content into the new sync folder instead of
// downloading them, downloads the rest once that sync is complete, and leaves the files that were
// not reused in the backup folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/client_program_fixture.h"
#include "db_model/db.h"
#include "local_service/local_service.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::built_program_path;
using test_support::RunningProgram;
using Environment = std::map<std::string, std::optional<std::string>>;

using test_support::read_file;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 120s) {
  return quarn::testing::wait_until(condition, timeout, 50ms);
}

// A user's machine that still carries the previous generation: its user file naming the user and
// its sync folder ~/Documents/My Quarn Files; and the service with that user.
class Gen3TakeOverTest : public test_support::client_program::ClientProgramTest {
 protected:
  void SetUp() override {
    ClientProgramTest::SetUp();
    write_file(home_ / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    write_file(home_ / ".config" / "Quarn Sync" / "Gen3LastUser.YAML",
               fmt::format("SyncRootPath: {}\nUserID: {}\nUserEmail: {}\n", gen3_folder().string(), user_, login_));
    write_file(gen3_folder() / "Quarn Sync ReadMe.pdf", "%PDF read me");
  }

  fs::path gen3_folder() const { return home_ / "Documents" / "My Quarn Files"; }
  fs::path backup_folder() const { return home_ / "Documents" / "Quarn Files Backup (not synced)"; }

  // The stored preference (by its lower-case row name) of the data folder's "sync.db", or none.
  std::optional<std::string> stored_preference(const std::string& name) const {
    for (const auto& entry : fs::recursive_directory_iterator(home_ / ".local/share")) {
      if (entry.path().filename() != "sync.db") continue;
      DB db(entry.path().string());
      const auto rows = db.fetch_all(fmt::format("SELECT value FROM preferences WHERE name = '{}'", name));
      if (rows.empty()) return std::nullopt;
      return rows[0][0].optional_text();
    }
    return std::nullopt;
  }

  // The ids of the files whose content the service was asked for (through the content endpoint or
  // a file's download address "/d/{id}/{version}").
  std::set<std::string> downloaded_file_ids() const {
    std::set<std::string> ids;
    for (const auto& request : service_->requests()) {
      if (request.method != "GET") continue;
      const std::string& path = request.path;
      if (path.starts_with("/2.0/files/") && path.ends_with("/content")) {
        ids.insert(path.substr(11, path.size() - 11 - 8));
      } else if (path.starts_with("/d/")) {
        ids.insert(path.substr(3, path.find('/', 3) - 3));
      }
    }
    return ids;
  }

};

TEST_F(Gen3TakeOverTest, TheDesktopProgramKnowsThePreviousLoginNameBeforeAnySignIn) {
  {
    RunningProgram desktop(built_program_path("quarn-sync"), {"-o", service_overrides(), "-lf", log_.string()},
                           environment());
    ASSERT_TRUE(desktop.wait_for_output("Platform: ")) << desktop.err();
    desktop.send_signal(SIGTERM);
    EXPECT_EQ(desktop.wait().exit_code, 0);
  }
  EXPECT_EQ(stored_preference("gen3_login_name"), login_);
  EXPECT_EQ(stored_preference("gen3_user_id"), std::to_string(user_));
  // Nobody has signed in: the migration waits there, and the old folder is untouched.
  EXPECT_EQ(stored_preference("gen3_migration_state"), "4");
  EXPECT_TRUE(fs::exists(gen3_folder() / "Quarn Sync ReadMe.pdf"));
}

TEST_F(Gen3TakeOverTest, TheFirstSyncReusesTheOldFilesThatMatchAndDownloadsOnlyTheOthers) {
  // On the service: two files the old folder has with the same content (one at the same path, one
  // elsewhere under the same name), one it has with other content, and one it lacks.
  const auto docs = service_->create_folder(user_, 0, "docs");
  const auto same_path = service_->upload_file(user_, 0, "same path.txt", "kept at the same place");
  const auto report = service_->upload_file(user_, std::stoll(docs["id"].get<std::string>()), "report.txt", "the report");
  const auto changed = service_->upload_file(user_, 0, "changed.txt", "the service's version");
  const auto only_there = service_->upload_file(user_, 0, "new.txt", "only on the service");
  write_file(gen3_folder() / "same path.txt", "kept at the same place");
  write_file(gen3_folder() / "old place" / "report.txt", "the report");
  write_file(gen3_folder() / "changed.txt", "the old version");

  RunningProgram cli(built_program_path("quarn-sync-cli"),
                     {"-c", "-o", service_overrides(), "-lf", log_.string(), "-u", login_, "--password-stdin"},
                     environment(), password_ + "\n");
  const std::map<fs::path, std::string> expected = {{sync_folder() / "same path.txt", "kept at the same place"},
                                                    {sync_folder() / "docs" / "report.txt", "the report"},
                                                    {sync_folder() / "changed.txt", "the service's version"},
                                                    {sync_folder() / "new.txt", "only on the service"}};
  const bool synced = eventually([&] {
    for (const auto& [path, content] : expected) {
      if (read_file(path) != content) return false;
    }
    return read_file(log_).find("Gen3 migration is complete") != std::string::npos;
  });
  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
  const std::string log = read_file(log_);
  ASSERT_TRUE(synced) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);

  const std::set<std::string> downloaded = downloaded_file_ids();
  EXPECT_FALSE(downloaded.contains(same_path["id"].get<std::string>()));
  EXPECT_FALSE(downloaded.contains(report["id"].get<std::string>()));
  EXPECT_TRUE(downloaded.contains(changed["id"].get<std::string>()));
  EXPECT_TRUE(downloaded.contains(only_there["id"].get<std::string>()));
  // What was not reused stays in the backup folder; the reused files left it.
  EXPECT_EQ(read_file(backup_folder() / "changed.txt"), "the old version");
  EXPECT_FALSE(fs::exists(backup_folder() / "same path.txt"));
  EXPECT_FALSE(fs::exists(backup_folder() / "old place" / "report.txt"));
  EXPECT_FALSE(fs::exists(gen3_folder()));
  EXPECT_EQ(stored_preference("gen3_migration_state"), "13");
  EXPECT_EQ(stored_preference("gen3_user_id"), std::nullopt);
}

}  // namespace
}  // namespace quarn
