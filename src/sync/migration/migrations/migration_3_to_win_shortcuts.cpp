/*
 * Reads the sync-folder preference and hands the same value straight back to the setter.
 */
#include "sync/migration/migrations/migration_3_to_win_shortcuts.h"

#include "sync/preferences_manager.h"

namespace quarn {

void Migration_3_ToWinShortcuts::up() {
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, get_preference(PreferenceKey::SYNC_DIRECTORY_PATH));
}

}  // namespace quarn
