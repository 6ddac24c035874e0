// The previous generation's sync folder: its rename to the backup name "Quarn Files Backup (not
// synced)" (then "(not synced 2)", ...) beside it, and the clean-up of what the migration left in
// the backup (empty folders and the system's litter files go; the user's files stay, listed with
// their SHA-1).
//
// Both act only on a folder that passes the guard of gen3_folder_guard (a real folder, not the home
// folder or a system folder, not holding this client's data or sync folder) and carries the
// previous generation's marker: its read-me file "Quarn Sync ReadMe.pdf" or its ".quarn" entry,
// or, for the clean-up, the backup name this client gave it. The rename never replaces anything
// (renameat2 with RENAME_NOREPLACE); the clean-up removes only empty folders and ignorable files,
// reached through folders opened one name at a time without following links.
//
// Made by the migration's steps on the thread that runs them; one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn {

class Gen3RootFolder {
 public:
  static constexpr std::string_view kReadMeFileName = "Quarn Sync ReadMe.pdf";
  static constexpr std::string_view kBackupName = "Quarn Files Backup";
  static constexpr std::string_view kBackupSuffix = "not synced";

  // The folder `root_sys_path`, else the one in the preference GEN3_FOLDER_PATH (or none).
  explicit Gen3RootFolder(std::optional<std::string> root_sys_path = std::nullopt);

  const std::optional<std::string>& root_sys_path() const { return root_sys_path_; }
  // A path is known and something exists there.
  bool exists() const;
  // Renames the folder to its backup name and stores the new path in GEN3_FOLDER_PATH. A folder
  // the guard refuses is left as it is and GEN3_FOLDER_PATH removed, so that nothing else uses it;
  // a failing rename is logged at debug and leaves everything as it was. Nothing without a path.
  void rename_root_to_append_backup();
  // Removes the read-me file, empty folders and ignorable files; lists the rest; records
  // "GEN3_FOLDER_CLEANUP". An error is logged and ends the clean-up.
  void cleanup();

  // Whether an upper-cased file name is one of the system's or the previous generation's litter.
  static bool is_ignorable_name(const std::string& name);

  const std::vector<std::string>& ignored_items_removed() const { return ignored_items_removed_; }
  const std::vector<std::string>& leftover_folders() const { return leftover_folders_; }
  // (path, SHA-1).
  const std::vector<std::pair<std::string, std::string>>& leftover_files() const { return leftover_files_; }

 private:
  std::optional<std::string> root_sys_path_;
  std::vector<std::string> ignored_items_removed_;
  std::vector<std::string> leftover_folders_;
  std::vector<std::pair<std::string, std::string>> leftover_files_;
};

}  // namespace quarn
