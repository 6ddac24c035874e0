/*
 * Switches one boolean preference on without reading it first, so an earlier stored value is
 * replaced.
 */
#include "sync/migration/migrations/migration_25_unsync_or_delete_folder_user_education.h"

#include "sync/preferences_manager.h"

namespace quarn {

void Migration_25_UnsyncOrDeleteFolderUserEducation::up() {
  set_preference(PreferenceKey::SHOULD_SHOW_UNSYNC_OR_DELETE_FOLDER_USER_EDUCATION, true);
}

}  // namespace quarn
