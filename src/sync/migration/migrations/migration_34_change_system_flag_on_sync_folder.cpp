/*
 * Applies the artwork to the folder named in the preferences; with no path stored, or an empty
 * one, it does nothing.
 */
#include "sync/migration/migrations/migration_34_change_system_flag_on_sync_folder.h"

#include "sync/preferences_manager.h"
#include "util/artwork/artwork.h"

namespace quarn {

void Migration_34_ChangeSystemFlagOnSyncFolder::up() {
  const std::optional<std::string> sync_folder = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text();
  if (!sync_folder || sync_folder->empty()) return;
  Artwork::set_root_folder_artwork(*sync_folder, true);
}

}  // namespace quarn
