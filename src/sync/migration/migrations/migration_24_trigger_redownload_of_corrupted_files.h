// Step 24: marks synced files whose size disagrees with the cloud for download again.
//
// The step walks the sync folder that was synced (see sync/migration/sync_folder_walk) and, for each
// file not changed locally since its last sync (its modification time equals the one stored in
// local_item) whose size differs from the size stored for its cloud item in quarn_item, stores a new
// random checksum in that quarn_item row. The stored checksum then differs from the cloud's, so the
// full cloud listing that the step forces downloads the file again. Files of the extensions in
// `DENIED_EXTENSIONS` are never examined. It records the metric "MIGRATION_23".
//
// The whole step is guarded: any error is logged and the step counts as applied. The walk runs
// inside the step's transaction on "sync.db", so that file's lock is held throughout.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "sync/migration/migration.h"
#include "sync/migration/sync_folder_walk.h"

namespace quarn {

class Migration_24_TriggerRedownloadOfCorruptedFiles final : public DBMigration {
 public:
  // Compared exactly, with the point and case-sensitively.
  static constexpr std::array<std::string_view, 34> DENIED_EXTENSIONS = {
      ".jpg", ".pdf", ".png",  ".doc",  ".docx",         ".xlsx", ".xls",  ".gif",           ".mp3",
      ".pptx", ".tif", ".dwg", ".zip",  ".ppt",          ".bmp",  ".wav",  ".jpeg",          ".swf",
      ".ttf", ".xlsm", ".mp4", ".exe",  ".olk14message", ".opf",  ".ithmb", ".gz",           ".otf",
      ".mov", ".db",  ".mat",  ".m4a",  ".olk14msgattach", ".au", ".olk14event"};

  // Called with the walk for every item it hands out, before the item is examined.
  using WalkObserver = std::function<void(const RestartableWalkOfQuarnSync& walk, const SyncFolderItem& item)>;

  explicit Migration_24_TriggerRedownloadOfCorruptedFiles(WalkObserver walk_observer = {});
  std::string class_name() const override { return "Migration_24_TriggerRedownloadOfCorruptedFiles"; }
  std::string module_name() const override { return "migration_24_trigger_redownload_of_corrupted_files"; }
  void up() override;

 private:
  void trigger_redownload();

  WalkObserver walk_observer_;
};

}  // namespace quarn
