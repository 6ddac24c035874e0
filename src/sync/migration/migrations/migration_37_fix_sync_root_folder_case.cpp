/*
 * Compares the stored sync-folder path with the spelling on disk and saves the latter when the two
 * differ.
 */
#include "sync/migration/migrations/migration_37_fix_sync_root_folder_case.h"

#include <filesystem>
#include <system_error>

#include "log/log.h"
#include "sync/preferences_manager.h"
#include "util/path_utils.h"

namespace quarn {
namespace {

// The error_code overload returns false instead of throwing when the check itself fails, so an
// unreachable path counts as missing.
bool exists(const std::string& sys_path) {
  std::error_code error;
  return std::filesystem::exists(sys_path, error);
}

}  // namespace

void Migration_37_FixSyncRootFolderCase::up() {
  const std::optional<std::string> stored = get_preference(PreferenceKey::SYNC_DIRECTORY_PATH).text();
  if (!stored || stored->empty() || !exists(*stored)) return;
  std::optional<std::string> case_correct;
  try {
    case_correct = path_utils::get_case_correct_sys_path(*stored);
  } catch (const std::exception&) {
    QLOG_WARNING("Encountered an error when getting case correct sys path in migration");
  }
  // The comparison is exact: a stored "/data/quarn" against "/data/Quarn" on disk goes on to be
  // replaced, while equal paths, or a lookup that threw and left the optional empty, stop here.
  if (!case_correct || *case_correct == *stored || !exists(*case_correct)) return;
  QLOG_WARNING("The stored sync folder path {} differs in case from the path on disk {}; storing the latter", *stored,
               *case_correct);
  try {
    set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, *case_correct);
  } catch (const std::system_error& error) {
    QLOG_WARNING("Encountered an error when setting SYNC_DIRECTORY_PATH preference in migration: {}", error.what());
  }
}

}  // namespace quarn
