/*
 * Looks up how the disk spells the stored sync folder path and saves that spelling if it differs.
 */
#include "sync/migration/migrations/migration_19_file_system_case_for_quarn_sync_folder_sys_path.h"

#include <system_error>

#include "log/log.h"
#include "sync/preferences_manager.h"
#include "util/on_disk_spelling.h"

namespace quarn {

void Migration_19_FileSystemCaseForQuarnSyncFolderSysPath::up() {
  const std::optional<std::string> stored = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text();
  if (!stored || stored->empty()) return;
  const std::optional<std::uint64_t> inode = get_preference(PreferenceKey::SYNC_DIRECTORY_INODE).uint64();
  std::optional<std::string> on_disk;
  try {
    // Only system errors are caught here, file system errors among them; other exceptions reach
    // the runner.
    on_disk = get_case_aware_sys_path(*stored, inode);
  } catch (const std::system_error& error) {
    QLOG_WARNING("OS exception during migration {:>}: {}", "19", error.what());
    return;
  }
  // Without a match the stored path stays. A stored "/data/quarn" found as "/data/Quarn" is
  // replaced.
  if (on_disk && *on_disk != *stored) {
    QLOG_INFO("Storing the sync folder path as the file system spells it: {} (was {})", *on_disk, *stored);
    set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, *on_disk);
  }
}

}  // namespace quarn
