// For tests of the migration runner and its steps: a private application-data folder
// ($XDG_DATA_HOME inside the test's folder) so that the file manager's paths of "sync.db",
// "monitor_state.db", "item_status.db" and "last_migration_version" lie in the test's folder.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/file_manager/file_manager.h"
#include "support/db_test_support.h"
#include "support/scoped_environment_variable.h"

namespace quarn::test_support {

class MigrationTest : public DBTest {
 public:
  MigrationTest() : data_home_("XDG_DATA_HOME", (dir_ / "data").string()) {}

  static std::string sync_db() { return FileManager::get_file_sys_path(FileType::DATABASE_FILE); }
  static std::string monitor_state_db() { return FileManager::get_file_sys_path(FileType::MONITOR_STATE_DATABASE_FILE); }
  static std::string item_status_db() { return FileManager::get_file_sys_path(FileType::ITEM_STATUS_DATABASE_FILE); }
  static std::string version_file() { return FileManager::get_file_sys_path(FileType::LAST_MIGRATION_VERSION_FILE); }

  static void write_version_file(const std::string& content) {
    std::ofstream(version_file(), std::ios::binary | std::ios::trunc) << content;
  }
  // The file's content, or no value when it does not exist.
  static std::optional<std::string> version_file_content() {
    std::ifstream in(version_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  ScopedEnvironmentVariable data_home_;
};

}  // namespace quarn::test_support
