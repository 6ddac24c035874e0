// For tests: a sync root as the program has it, the preference SYNC_DIRECTORY_PATH of a real
// preferences database in a temporary folder ("<temp>/Quarn Sync"), read through the preferences'
// sync-root source. The source and the shared preferences are removed again after the test.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/db_test_support.h"
#include "sync/preferences_manager.h"
#include "util/sync_root.h"

namespace quarn::test_support {

class SyncRootTest : public DBTest {
 protected:
  SyncRootTest() : location_(DBFileKind::DATABASE_FILE, path("sync.db")) {
    PreferencesManager::reset_shared_instance();
    set_sync_root_source(std::make_shared<PreferencesSyncRootSource>());
    root_ = dir_ / "Quarn Sync";
    std::filesystem::create_directories(root_);
    set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, root_.string());
  }
  ~SyncRootTest() override {
    set_sync_root_source(nullptr);
    PreferencesManager::reset_shared_instance();
  }

  // Writes a file at a path relative to the sync root (making its folders); its full path.
  std::filesystem::path write(const std::string& relative_path, const std::string& contents) const {
    const std::filesystem::path file = root_ / relative_path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

  ScopedDBFileLocation location_;
  std::filesystem::path root_;
};

}  // namespace quarn::test_support
