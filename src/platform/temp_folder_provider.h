// Temporary folders on the volume of a target folder (the sync root), so that a download or a
// package made in one can be moved into place with a rename.
//
// A `TempFolderProvider` finds (or makes) one hidden parent folder, named by
// `client.sibling_folder_name` (".quarnsync"), in the first candidate location on the target's
// volume, empties it, and hands out uniquely named temporary folders inside it, each removed with
// its contents when its `TempFolder` goes away. Candidates, in order: $TMPDIR, $TEMP, $TMP,
// `app.sync_temp_folder_locations`, the application data folder, the target's parent folder; a
// candidate counts when it is an existing folder on the target's device (equal st_dev).
//
// The parent folder is private: it is used only when it is a real folder (not a link) owned by this
// user with mode 0700 (a folder of ours with other modes is set to 0700); in a shared or sticky
// location such as /tmp its name carries the user id (".quarnsync-1000"), so that no other user can
// take the name first. Emptying it never follows a link.
//
// The provider is built by the local side's sync operations and the package utilities and owned by
// them. It keeps nothing that changes after construction: several threads may ask it for temporary
// folders at once (each has its own random name; making the parent again is harmless).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_os_fs/local_os_fs.h"
#include "util/fs_errors.h"

namespace quarn {

QUARN_FS_ERROR_CLASS(TempFolderCreationError, FSPathError, "Unable to create sync temp folder: %(path)s.");

class TempFolderProvider;

// One temporary folder, removed with its contents when this object goes away (unless it was made
// with clean_on_exit false). Movable, not copyable; owned by one caller.
class TempFolder {
 public:
  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& sys_path() const noexcept { return sys_path_; }

 private:
  friend class TempFolderProvider;
  TempFolder(std::string sys_path, bool clean_on_exit) : sys_path_(std::move(sys_path)), clean_on_exit_(clean_on_exit) {}
  void clean();

  std::string sys_path_;
  bool clean_on_exit_ = true;
};

class TempFolderProvider {
 public:
  // Seams for tests; every member left empty takes the system's own.
  struct Hooks {
    // The device of an existing folder (following links), or no value.
    std::function<std::optional<dev_t>(const std::string& sys_path)> device_of;
    // Waits between attempts to make a candidate (the configured 0.3 s).
    std::function<void(std::chrono::duration<double>)> sleep;
    // The application data folder, or no value.
    std::function<std::optional<std::string>()> app_data_folder;
  };

  // Looks for the parent folder at once; when none works the provider has none, and every
  // new_temp_folder raises TempFolderCreationError.
  explicit TempFolderProvider(const std::string& sys_path_on_target_volume, Hooks hooks = {});
  TempFolderProvider(const TempFolderProvider&) = delete;
  TempFolderProvider& operator=(const TempFolderProvider&) = delete;

  // A new folder "<random UUID><extension>" (mode 0700) in the parent folder, which is made again
  // when it vanished. Raises TempFolderCreationError when the parent folder cannot be had.
  [[nodiscard]] TempFolder new_temp_folder(std::string_view extension = "", bool clean_on_exit = true) const;

  // The parent folder, or no value.
  const std::optional<std::string>& parent_folder_sys_path() const noexcept { return parent_folder_sys_path_; }
  // The file system rooted at the parent folder, or null.
  const LocalOSFS* local_os_fs() const noexcept { return local_os_fs_.get(); }
  const std::string& sys_path_on_target_volume() const noexcept { return sys_path_on_target_volume_; }

  // The suffix of the name a file in the way of the parent folder is moved aside to.
  static constexpr std::string_view kMoveAsideSuffix = "old";

 private:
  struct Failure {
    std::string sys_path;
    std::string error;
  };

  std::vector<std::string> candidate_parent_folders() const;
  // Makes sure a private folder of ours is at the path: no value when it is, else the last error.
  std::optional<std::string> make_sure_folder_exists(const std::string& sys_path) const;

  std::string sys_path_on_target_volume_;
  Hooks hooks_;
  std::optional<std::string> parent_folder_sys_path_;
  std::unique_ptr<LocalOSFS> local_os_fs_;
};

// One form of a folder's path: the root of a file system rooted there, without trailing
// separators.
std::string uniform_sys_path(const std::string& sys_path);

}  // namespace quarn
