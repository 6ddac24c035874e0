/*
 * Renames the old sync folder to a backup name and later empties that backup of litter and empty
 * folders, recording what stays. Both steps share root_sys_path_: the rename replaces it with the
 * new path, or clears it when the guard refuses the folder, and the clean-up starts from it. The
 * guard is given a marker test by each caller, and the clean-up's test also accepts the backup
 * name. The three result lists are filled during the clean-up walk, then counted in a metric and
 * logged.
 */
#include "sync/gen3_migration/gen3_root_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop_utils/file_utils.h"
#include "desktop_utils/open_file_sha1.h"
#include "log/log.h"
#include "os/file_tree.h"
#include "os/os_error.h"
#include "os/text.h"
#include "os/verified_folder.h"
#include "sync/gen3_migration/gen3_folder_guard.h"
#include "sync/preferences_manager.h"
#include "util/app_metric_sink.h"
#include "util/conflict_copies.h"
#include "util/item_type.h"

namespace quarn {
namespace {

// Entries must be in upper case, because is_ignorable_name upper-cases the name before comparing.
constexpr std::array<std::string_view, 5> kIgnorableNames = {".QUARNSYNC", ".QUARN", "DESKTOP.INI", "THUMBS.DB",
                                                             ".DS_STORE"};

// The entry of the folder whose lower-cased name is `name`'s, if any.
std::optional<std::string> entry_named_case_insensitively(const os::VerifiedFolder& folder, std::string_view name) {
  const std::string wanted = os::ascii_lower(std::string(name));
  for (const std::string& entry : folder.entry_names()) {
    // Returns the spelling found on disk, which the caller needs to remove the entry.
    if (os::ascii_lower(entry) == wanted) return entry;
  }
  return std::nullopt;
}

bool carries_gen3_marker(const std::string& folder_sys_path) {
  try {
    const os::VerifiedFolder folder = os::VerifiedFolder::open(folder_sys_path, "");
    if (entry_named_case_insensitively(folder, Gen3RootFolder::kReadMeFileName)) return true;
    // Unlike the read-me file, this entry is matched in its exact case.
    return folder.entry_status(".quarn").has_value();
  } catch (const std::exception&) {
    // A folder that cannot be opened or listed counts as unmarked.
    return false;
  }
}

bool is_backup_name(const std::string& folder_sys_path) {
  const std::string name = std::filesystem::path(folder_sys_path).filename().string();
  // The closing parenthesis is left out of the prefix so that both "Quarn Files Backup (not
  // synced)" and "Quarn Files Backup (not synced 2)" match.
  return name.starts_with(fmt::format("{} ({}", Gen3RootFolder::kBackupName, Gen3RootFolder::kBackupSuffix));
}

std::string sha1_of(const os::VerifiedFolder& folder, const std::string& name) {
  os::File file = folder.open_file_for_read(name);
  return open_file_sha1(file);
}

}  // namespace

Gen3RootFolder::Gen3RootFolder(std::optional<std::string> root_sys_path) : root_sys_path_(std::move(root_sys_path)) {
  if (!root_sys_path_) {
    // An empty stored text counts as no folder.
    if (auto stored = get_preference(PreferenceKey::GEN3_FOLDER_PATH).text(); stored && !stored->empty()) {
      root_sys_path_ = std::move(stored);
    }
  }
}

bool Gen3RootFolder::is_ignorable_name(const std::string& name) {
  const std::string key = os::ascii_upper(name);
  return std::find(kIgnorableNames.begin(), kIgnorableNames.end(), key) != kIgnorableNames.end();
}

bool Gen3RootFolder::exists() const {
  struct stat status{};
  // lstat does not follow links, so a dangling link still counts as existing. A path that cannot
  // be examined counts as absent.
  return root_sys_path_ && ::lstat(root_sys_path_->c_str(), &status) == 0;
}

void Gen3RootFolder::rename_root_to_append_backup() {
  if (!root_sys_path_) return;
  // A restart after the rename repeats this step: the backup is not renamed a second time.
  if (is_backup_name(*root_sys_path_)) {
    QLOG_INFO("The gen3 folder {} has its backup name already", *root_sys_path_);
    return;
  }
  if (const auto refusal = gen3_folder_refusal(*root_sys_path_, carries_gen3_marker)) {
    QLOG_WARNING("The gen3 folder {} is not renamed and not migrated: {}", *root_sys_path_, *refusal);
    set_preference(PreferenceKey::GEN3_FOLDER_PATH, PreferenceValue());
    // Forgetting the path here as well makes a later cleanup() on this object do nothing.
    root_sys_path_.reset();
    return;
  }
  const std::string parent = std::filesystem::path(*root_sys_path_).lexically_normal().parent_path().string();
  try {
    const std::string new_path =
        get_conflict_name(os::join_path(parent, kBackupName), ItemType::FOLDER, kBackupSuffix);
    // The name was chosen as a free one, but something may take it before this call; the rename
    // then fails instead of replacing it.
    os::rename_no_replace(*root_sys_path_, new_path);
    QLOG_INFO("Renamed the gen3 folder {} to {}", *root_sys_path_, new_path);
    // Updated after the rename has succeeded, so a failure leaves the old path, which is still the
    // right one.
    root_sys_path_ = new_path;
    set_preference(PreferenceKey::GEN3_FOLDER_PATH, PreferenceValue(new_path));
  } catch (const std::system_error& error) {
    QLOG_DEBUG("Could not rename the gen3 folder {}: {}", *root_sys_path_, error.what());
  }
}

void Gen3RootFolder::cleanup() {
  try {
    if (!root_sys_path_ || !exists()) return;
    // The read-me file may be the folder's sole marker and is removed below, so a repeated
    // clean-up has to recognise the folder by its backup name.
    const auto refusal = gen3_folder_refusal(
        *root_sys_path_, [](const std::string& path) { return is_backup_name(path) || carries_gen3_marker(path); });
    if (refusal) {
      QLOG_WARNING("The gen3 folder {} is not cleaned up: {}", *root_sys_path_, *refusal);
      return;
    }
    const std::string root = std::filesystem::path(*root_sys_path_).lexically_normal().string();
    // The parent is opened because the root itself is removed through it when it ends up empty.
    const os::VerifiedFolder parent = os::VerifiedFolder::open(std::filesystem::path(root).parent_path().string(), "");
    const std::string root_name = std::filesystem::path(root).filename().string();
    {
      const os::VerifiedFolder folder = parent.open_folder(root_name);
      // Done before the walk so that the read-me file is not listed as a leftover. If its removal
      // fails, the walk treats it like a user's file and the root stays.
      if (const auto read_me = entry_named_case_insensitively(folder, kReadMeFileName)) {
        try {
          folder.remove_file(*read_me);
        } catch (const std::exception& error) {
          QLOG_DEBUG("Could not remove the gen3 read-me file: {}", error.what());
        }
      }
    }
    // Depth first, children before their folder; `folder` is the entry `name` of `in`.
    const auto clean = [this](const auto& self, const os::VerifiedFolder& in, const std::string& name) -> void {
      const os::VerifiedFolder folder = in.open_folder(name);
      for (const std::string& child : folder.entry_names()) {
        const auto status = folder.entry_status(child);
        // The entry vanished between the listing and this look.
        if (!status) continue;
        const std::string child_path = folder.entry_sys_path(child);
        // Tested before the name, so a folder called ".quarn" is walked and not deleted as litter.
        if (status->is_directory()) {
          self(self, folder, child);
        } else if (is_ignorable_name(child)) {
          folder.remove_file(child);
          // Added after the removal, so the list holds just what is really gone.
          ignored_items_removed_.push_back(child_path);
        } else {
          // An entry that is not a regular file is not opened and gets an empty string in place of
          // its SHA-1.
          leftover_files_.emplace_back(child_path, status->is_regular_file() ? sha1_of(folder, child) : std::string());
        }
      }
      // The names are read again because the loop has removed entries. A folder holding just
      // .DS_Store is empty by now and goes; one with photo.jpg stays, and so does every folder
      // above it up to the root.
      if (folder.entry_names().empty()) {
        in.remove_folder(name);
      } else {
        QLOG_WARNING("The gen3 folder {} is not empty and stays", in.entry_sys_path(name));
        leftover_folders_.push_back(in.entry_sys_path(name));
      }
    };
    clean(clean, parent, root_name);
    // The metric carries counts; paths and hashes go to the log. An exception during the walk
    // skips both.
    record_app_metric(AppMetric{.metric_type = "GEN3_FOLDER_CLEANUP",
                                .module = "Gen3RootFolder",
                                .key_values = {{"ignored_items_count", ignored_items_removed_.size()},
                                               {"leftover_folders_count", leftover_folders_.size()},
                                               {"leftover_files_count", leftover_files_.size()}}});
    QLOG_INFO("Gen3 folder clean-up: ignored items removed {}; folders left over {}", ignored_items_removed_,
              leftover_folders_);
    for (const auto& [path, sha1] : leftover_files_) QLOG_INFO("Gen3 file left over: {} sha1 {}", path, sha1);
  } catch (const std::exception& error) {
    QLOG_WARNING("Gen4 experienced an error while cleaning up the gen3 folder. Migration will continue. {}", error.what());
  }
}

}  // namespace quarn
