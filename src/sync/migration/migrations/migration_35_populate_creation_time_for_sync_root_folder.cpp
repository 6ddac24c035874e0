/*
 * Reads the birth time of the stored sync folder and saves its seconds as a preference. The save
 * comes last, after the read has succeeded, so a failed read leaves the preference as it was.
 */
#include "sync/migration/migrations/migration_35_populate_creation_time_for_sync_root_folder.h"

#include <cerrno>

#include "log/log.h"
#include "os/file_status.h"
#include "os/os_error.h"
#include "sync/preferences_manager.h"

namespace quarn {

void Migration_35_PopulateCreationTimeForSyncRootFolder::up() {
  const std::optional<std::string> sync_folder = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text();
  if (!sync_folder || sync_folder->empty()) return;
  std::int64_t creation_time = 0;
  // A missing birth time is thrown as an OSError so that it ends in the same warning and return as
  // a failed status call.
  try {
    const os::FileStatus status = os::get_file_status(*sync_folder);
    // Nothing else stands in for a birth time the file system does not keep.
    if (!status.birth_time) throw os::OSError(ENOTSUP, "The file system keeps no creation time for " + *sync_folder);
    creation_time = status.birth_time->seconds;
  } catch (const os::OSError& error) {
    QLOG_WARNING("Populate creation time for Sync folder migration encountered a problem: {}", error.what());
    return;
  }
  set_preference(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME, creation_time);
}

}  // namespace quarn
