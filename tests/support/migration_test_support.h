// For tests of the migration runner and its steps: a private application-data folder
// ($XDG_DATA_HOME inside the test's folder) so that the file manager's paths of "sync.db",
// "monitor_state.db", "item_status.db" and "last_migration_version" lie in the test's folder; and
// the built steps of this release, as the runner will meet them once every step is built.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_manager/file_manager.h"
#include "support/db_test_support.h"
#include "support/scoped_environment_variable.h"
#include "sync/migration/migrations/active_migrations.h"

namespace quarn::test_support {

// The steps of this release without those not built yet (which stop the runner before them): what
// the real steps do to an installation's data from any stored number up to the current version.
inline std::vector<MigrationFactory> built_active_migrations() {
  std::vector<MigrationFactory> built;
  for (MigrationFactory& factory : active_migrations()) {
    if (factory()->is_built()) built.push_back(std::move(factory));
  }
  return built;
}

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
