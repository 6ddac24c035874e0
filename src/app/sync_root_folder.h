// The sync root folder of the mirror mode: where it goes (the candidate), whether a proposed place
// will do, creating it, recognising it again at each start by its identity, moving a folder and the
// sync database aside when the signed-in user changed or when the folder found there is not the
// one this client tracks, watching its parent while syncing, and its file-manager bookmark.
//
// The folder's identity is (device, inode, birth time): the statx birth time in whole seconds, 0 on
// a file system that keeps none (the same on both sides of a comparison, so such a folder is still
// recognised by its inode). Where both birth times are known, a folder born at another time is
// another folder even with the same inode number (the kernel gives a removed folder's number to the
// next one made). The identity lives in the preferences SYNC_DIRECTORY_INODE, SYNC_DIRECTORY_DEVICE
// and SYNC_DIRECTORY_CREATION_TIME beside SYNC_DIRECTORY_PATH; the sync framework reads the inode
// when it is built. A difference of device counts as a difference of inode.
//
// An established folder that is missing at start is not replaced when its own file system is not
// there (a disk that is not mounted): `establish_root_folder` posts SyncRootFolderMissingNotification
// and raises SyncRootFolderMissingError, and `wait_for_root_folder` waits for it to come back. Only
// a folder that is gone from a file system that is there is made again (empty, to be filled again).
//
// Ownership and threads: the application owns one object built with its pause callback; others
// build one per use. `establish_root_folder` and the other operations run on the thread that starts
// syncing; the parent watcher's callback runs on the observer's `SyncThread` "SyncDirObserver";
// `stop_watcher` may run on any other thread. `watch_mutex_` guards the watched path and identity
// and the observer; it is never held while the pause callback runs or a notification is posted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_utils/enum.h"
#include "desktop_utils/seconds.h"

namespace quarn {

class LocalFSObserver;
class QuarnAuthentication;

// Where the candidate came from, in priority order (values equal the names).
QUARN_ENUM(SyncRootFolderCandidateType, std::string_view, USER_SELECTED_SYNC_ROOT, ADMIN_CONFIG_SYNC_ROOT,
           GEN3_CUSTOM_SYNC_ROOT, DEFAULT_SYNC_ROOT);

// Why a proposed location will not do.
QUARN_INT_ENUM34(BadSyncLocationReason, (NONE, 0), (LACK_OF_PERMISSION, 1), (ALREADY_EXISTS, 2),
                 (INSIDE_GEN3_FOLDER, 3), (INVALID_FS_TYPE, 4), (DOESNT_EXIST, 5));

// The folder would lie on a file system that is not allowed.
class SyncFolderInvalidFileSystemError : public std::runtime_error {
 public:
  SyncFolderInvalidFileSystemError() : std::runtime_error("SyncFolderInvalidFileSystemError") {}
};

// The same for the location an administrator configured (raised by the application shell).
class SyncAdminConfiguredFolderInvalidFileSystemError : public std::runtime_error {
 public:
  SyncAdminConfiguredFolderInvalidFileSystemError()
      : std::runtime_error("SyncAdminConfiguredFolderInvalidFileSystemError") {}
};

// A file-system error while establishing the folder; `error_text` may be empty.
class SyncRootFolderFSError : public std::runtime_error {
 public:
  explicit SyncRootFolderFSError(std::string error_text)
      : std::runtime_error(error_text), error_text_(std::move(error_text)) {}
  const std::string& error_text() const noexcept { return error_text_; }

 private:
  std::string error_text_;
};

// Permission denied while establishing the folder.
class SyncRootFolderCreationPermissionError : public SyncRootFolderFSError {
 public:
  using SyncRootFolderFSError::SyncRootFolderFSError;
};

// The established folder is missing and its file system is not there; SyncRootFolderMissingNotification
// has been posted. Sync must not start until the folder is back.
class SyncRootFolderMissingError : public std::runtime_error {
 public:
  explicit SyncRootFolderMissingError(const std::string& sys_path)
      : std::runtime_error("The sync folder " + sys_path + " is missing"), sys_path_(sys_path) {}
  const std::string& sys_path() const noexcept { return sys_path_; }

 private:
  std::string sys_path_;
};

// The identity of a folder: device, inode and birth time (0 where the file system keeps none).
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t creation_time = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity of the item at the path itself (a link is not followed); none when nothing is
// there. Other failures raise `os::OSError`.
std::optional<FolderIdentity> read_folder_identity(const std::string& sys_path);

// The login name of the previous user made one valid file-name part for a backup suffix: "/", "\",
// NUL and other control characters become "_", every ".." becomes "__", and the result is cut to
// 200 bytes (at a character boundary). Empty when nothing is left.
std::string login_name_as_backup_suffix(std::string_view login_name);

// The file-manager bookmark of the stored sync folder (the navigation-pane entry and shortcut on
// Linux), added once; the argument is not used. Failures are logged, never raised.
void create_shortcut(const std::string& folder_sys_path);
// Removes the bookmark of the folder (at sign-out). Failures are logged, never raised.
void remove_shortcut(const std::string& folder_sys_path);
// The XDG user directories ("XDG_DOCUMENTS_DIR", ...) of "user-dirs.dirs" whose path contains the
// application's name (`client.app_name`), by their variable names; none when the file is missing.
std::vector<std::string> folders_redirected_to_quarn_sync();

class SyncRootFolder {
 public:
  using PauseCallback = std::function<void()>;
  // The file-system type ("ext4") of the file system that holds the path, or none.
  using FileSystemTypeLookup = std::function<std::optional<std::string>(const std::string& sys_path)>;
  using AdminSyncRootLookup = std::function<std::optional<std::string>()>;

  // What the object asks the system; empty members ask the real one (the mount table, the file
  // manager's administrator setting).
  struct Seams {
    FileSystemTypeLookup file_system_type;
    AdminSyncRootLookup admin_sync_root;
  };

  struct Candidate {
    std::string sys_path;
    std::string_view type;  // a SyncRootFolderCandidateType
  };

  explicit SyncRootFolder(PauseCallback pause_callback = {}, Seams seams = {});
  virtual ~SyncRootFolder();
  SyncRootFolder(const SyncRootFolder&) = delete;
  SyncRootFolder& operator=(const SyncRootFolder&) = delete;

  // (folder path, newly created). Raises SyncFolderInvalidFileSystemError, SyncRootFolderFSError,
  // SyncRootFolderCreationPermissionError or SyncRootFolderMissingError.
  std::pair<std::string, bool> establish_root_folder();

  // Waits until something is at the stored folder path again, or the file system that held it is
  // there again (checking every `poll_interval`); true then, false when `stop` was requested first
  // or no folder is stored. Nothing is taken as the folder here: `establish_root_folder` checks it.
  bool wait_for_root_folder(std::stop_token stop, Seconds poll_interval) const;

  // Watches the parent of the established folder (SYNC_DIRECTORY_PATH and SYNC_DIRECTORY_INODE must
  // be set: assertion). A vanished folder, or one with another identity, pauses sync and posts
  // SyncRootFolderMissingNotification once.
  void start_watcher();
  // Stops watching and joins the observer, bounded by `client.thread_wait_timeout`.
  void stop_watcher();
  bool is_watching() const;

  std::string get_default_sync_root_sys_path() const;
  std::string append_quarn_directory_name_to_sys_path(const std::string& parent_sys_path) const;
  // The first location of the four kinds that gives a path.
  Candidate get_candidate_sync_root() const;
  std::string get_candidate_sync_root_sys_path() const { return get_candidate_sync_root().sys_path; }
  // (true, none) for the default or the user's choice, else (false, the candidate type).
  std::pair<bool, std::optional<std::string_view>> should_allow_customizing_sync_root_location() const;
  std::pair<bool, BadSyncLocationReason> is_good_potential_sync_root_sys_path(const std::string& sys_path) const;
  void set_user_selected_sync_root_folder_sys_path_as_candidate(const std::string& sys_path);

  // When LOGGED_IN_USER_HAS_CHANGED is set: moves the folder and "sync.db" (with its side files)
  // aside with the previous user's login as suffix, then saves the new user's details into the
  // fresh preferences.
  void move_aside_sync_root_folder_and_database_files_if_user_has_changed(QuarnAuthentication& authentication);
  void move_aside_sync_root_folder_and_database_files_if_user_has_changed(
      const std::function<void()>& save_authenticated_user_info_in_preferences);

  virtual std::optional<std::string> get_file_system_type(const std::string& sys_path) const;
  virtual bool is_file_system_allowed(const std::string& sys_path) const;
  const std::vector<std::string>& allowed_file_systems() const noexcept { return allowed_file_systems_; }

 protected:
  // The databases moved aside with "sync.db" when the user changed.
  virtual std::vector<std::string> other_database_sys_paths() const { return {}; }

 private:
  struct WatchState;

  std::pair<std::string, bool> establish();
  std::string create_fresh_root_folder();
  void move_aside(const std::string& sys_path, const std::pair<std::string, std::string_view>& suffix_and_reason);
  void move_database_files_aside(const std::pair<std::string, std::string_view>& suffix_and_reason);
  std::pair<std::string, std::string_view> backup_suffix_and_reason() const;
  bool file_system_is_there(const std::string& sys_path, std::optional<std::uint64_t> stored_device) const;
  void set_folder_path(const std::string& sys_path);

  PauseCallback pause_callback_;
  Seams seams_;
  std::vector<std::string> allowed_file_systems_;  // lower case
  std::shared_ptr<WatchState> watch_;
};

// The sync root folder of the drive mode: the drive process provides the folder's file system, so
// no file-system type is checked (the check never fails, the type test always passes, the type
// lookup gives nothing, and no type metric is recorded); a change of user also moves the drive
// mode's local state database ("local_state_store.db") aside. Otherwise as SyncRootFolder.
class MorvikRootFolder final : public SyncRootFolder {
 public:
  using SyncRootFolder::SyncRootFolder;

  std::optional<std::string> get_file_system_type(const std::string&) const override { return std::nullopt; }
  bool is_file_system_allowed(const std::string&) const override { return true; }

 protected:
  std::vector<std::string> other_database_sys_paths() const override;
};

// The run mode's sync root folder: MorvikRootFolder in the QUARN_DESKTOP mode, else SyncRootFolder.
std::unique_ptr<SyncRootFolder> make_sync_root_folder(SyncRootFolder::PauseCallback pause_callback = {},
                                                      SyncRootFolder::Seams seams = {});

}  // namespace quarn
