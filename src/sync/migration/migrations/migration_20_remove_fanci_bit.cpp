/*
 * Walks the sync folder and clears one attribute bit on its files, with errors caught at two
 * levels: per file, so that the walk goes on, and around the whole walk.
 */
#include "sync/migration/migrations/migration_20_remove_fanci_bit.h"

#include <cstdint>

#include "log/log.h"
#include "os/file_attributes.h"
#include "platform/file_attributes.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "sync/preferences_manager.h"

namespace quarn {
namespace {

void clear_not_content_indexed(const std::string& file_sys_path) {
  try {
    const std::uint32_t attributes = os::get_file_attributes(file_sys_path);
    // Files without the bit are not written to; for the others the mask keeps all other attributes
    // as they were.
    if (attributes & os::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) {
      set_file_attributes(file_sys_path, attributes & ~os::FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    }
  } catch (const std::exception& error) {
    QLOG_WARNING("Could not remove FANCI bit from file {}: {}", file_sys_path, error.what());
  }
}

}  // namespace

void Migration_20_RemoveFanciBit::up() {
  const std::optional<std::string> sync_folder = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text();
  if (!sync_folder || sync_folder->empty()) return;
  try {
    const LocalOSFS local_os_fs(*sync_folder);
    for (const OSFSWalkStep& folder : local_os_fs.api().walk()) {
      for (const std::string& file : folder.files) {
        // The walk gives the top folder an empty path: "a.txt" there stays "a.txt", while in
        // "docs" it becomes "docs/a.txt".
        clear_not_content_indexed(local_os_fs.path_to_sys_path(folder.path.empty() ? file : folder.path + "/" + file));
      }
    }
  } catch (const std::exception& error) {
    QLOG_WARNING("FANCI bit removal migration encountered a problem: {}", error.what());
  }
}

}  // namespace quarn
