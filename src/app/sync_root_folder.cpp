/*
 * Decides where the sync folder lives, creates or recognises it, moves it and the databases aside
 * when the user changes, and watches it while sync runs. `establish()` compares the path and
 * identity kept in the preferences with what is on disk, then either keeps the folder or goes
 * through `create_fresh_root_folder()`, which picks a candidate, clears the way and stores the new
 * identity. Those stored preferences are the state the steps share, so a folder must be
 * established before `start_watcher()` or `create_shortcut()` can run. The watcher reports a lost
 * folder once, by pausing sync and posting a notification; `wait_for_root_folder()` then polls
 * until establishing is worth another try.
 */
#include "app/sync_root_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>

#include <fmt/format.h>

#include "app/quarn_authentication.h"
#include "app/sync_root_folder_notifications.h"
#include "conf/configuration.h"
#include "conf/environment.h"
#include "db_model/db_files.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "log/performance_analytics.h"
#include "os/file_manager_bookmarks.h"
#include "os/file_status.h"
#include "os/known_folders.h"
#include "os/os_error.h"
#include "os/text.h"
#include "platform/file_manager/file_manager.h"
#include "platform/local_fs_observer/local_fs_observer.h"
#include "sync/preferences_manager.h"
#include "sync/sync_performance_analytics.h"
#include "util/app_metric_sink.h"
#include "util/artwork/artwork.h"
#include "util/conflict_copies.h"
#include "util/fs_errors.h"
#include "util/item_type.h"
#include "util/notification_center.h"
#include "util/watchdog_directory_changed_handler.h"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, not characters, which is why the cut in `login_name_as_backup_suffix` has to
// look for a UTF-8 boundary.
constexpr std::size_t kMaxBackupSuffixBytes = 200;
constexpr std::string_view kBackupSuffix = "backup";

Configuration& config() { return Configuration::get_shared_instance(); }

std::string app_name() { return config().get_string("client.app_name"); }

// An empty text counts as not set, so callers test only for a value and never build a path from an
// empty string.
std::optional<std::string> text_preference(PreferenceKey key) {
  std::optional<std::string> value = get_preference(key).text();
  if (value && value->empty()) return std::nullopt;
  return value;
}

// `lstat` does not follow links, so a dangling link still counts as something occupying the path.
// Any failure, a missing permission included, reads as "nothing there".
bool lexists(const std::string& sys_path) {
  struct stat info;
  return ::lstat(sys_path.c_str(), &info) == 0;
}

// Both numbers are needed: EACCES is a refusal by the permission bits, EPERM an operation that is
// not permitted at all.
bool is_permission_error(int error_number) { return error_number == EACCES || error_number == EPERM; }

void post(const Notification& notification) { NotificationCenter::get_shared_instance().notify(notification); }

// Inode, device and creation time are written together because `establish()` judges them together;
// a mix of old and new values would make a known folder look like another one.
void store_identity(const FolderIdentity& identity) {
  set_preference(PreferenceKey::SYNC_DIRECTORY_INODE, PreferenceValue(identity.inode));
  set_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE, PreferenceValue(identity.device));
  set_preference(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME, PreferenceValue(identity.creation_time));
}

// An empty PreferenceValue unsets the key. With path and inode gone, the next `establish()` takes
// the "no saved directory" branch and creates a fresh folder.
void clear_stored_folder() {
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, PreferenceValue());
  set_preference(PreferenceKey::SYNC_DIRECTORY_INODE, PreferenceValue());
  set_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE, PreferenceValue());
  set_preference(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME, PreferenceValue());
}

// Folder artwork is decoration: a failure is logged and never stops the folder's use.
void set_artwork(const std::string& sys_path, bool enabled) {
  try {
    Artwork::set_root_folder_artwork(sys_path, enabled);
  } catch (const std::exception& error) {
    QLOG_WARNING("Could not {} the folder artwork of {}: {}", enabled ? "set" : "remove", sys_path, error.what());
  }
}

// The type belongs to the mount that holds the path, so the mount point is looked up first. This
// is the default for the `file_system_type` seam.
std::optional<std::string> real_file_system_type(const std::string& sys_path) {
  return find_file_system_type(find_mount_point(sys_path));
}

// Whether `path` is `folder` or lies inside it, both resolved as far as they exist.
bool is_at_or_inside(const fs::path& path, const fs::path& folder) {
  // `weakly_canonical` also accepts a path whose last parts do not exist yet, which is the normal
  // case for a candidate. Comparing element by element keeps /x/Foobar from counting as inside
  // /x/Foo, as a plain text prefix test would.
  const fs::path resolved = fs::weakly_canonical(path);
  const fs::path resolved_folder = fs::weakly_canonical(folder);
  auto [folder_end, path_end] = std::mismatch(resolved_folder.begin(), resolved_folder.end(), resolved.begin(),
                                              resolved.end());
  // A trailing separator leaves an empty last element.
  return folder_end == resolved_folder.end() || (std::next(folder_end) == resolved_folder.end() && folder_end->empty());
}

// A folder (not a link) whose file system is another than its parent's: the root of a volume
// mounted there, which cannot be moved aside (the rename fails with EBUSY).
bool is_mount_point_folder(const std::string& sys_path) {
  // `lstat` on the folder makes a link answer false, since a link can be renamed wherever it
  // points. For "/" the parent is the folder itself, so the devices match and the answer is false
  // too. A folder that cannot be examined is likewise no mount point here.
  struct stat folder {};
  struct stat parent {};
  if (::lstat(sys_path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return false;
  if (::stat((fs::path(sys_path) / "..").c_str(), &parent) != 0) return false;
  return folder.st_dev != parent.st_dev;
}

// Moving aside never throws to its caller for a file system error; the user learns of it through
// one of these two notifications, and permission trouble gets its own because it can be told
// apart.
void post_move_aside_failure(const FileSystemError& error) {
  if (error.kind() == FSErrorKind::FSPermissionDeniedError) {
    QLOG_WARNING("Failed to move aside Quarn Sync folder when changing user, due to permission error: {:>}",
                 error.what());
    post(SyncRootFolderCreationPermissionErrorNotification(error.what()));
  } else {
    QLOG_WARNING("Failed to move aside Quarn Sync folder when changing user: {:>}", error.what());
    post(SyncRootFolderGenericFSErrorNotification(error.what()));
  }
}

}  // namespace

// ---- Identity, names, shortcuts --------------------------------------------------------------------

std::optional<FolderIdentity> read_folder_identity(const std::string& sys_path) {
  // No value means that nothing was found at the path. A file system that reports no birth time
  // gives a creation time of 0, which `establish()` reads as "unknown", not as a date.
  const std::optional<os::FileStatus> status = os::find_file_status(sys_path);
  if (!status) return std::nullopt;
  return FolderIdentity{status->device, status->inode, status->birth_time ? status->birth_time->seconds : 0};
}

// Makes a login name usable as part of a file name. Each replacement keeps the byte count, so the
// length is checked only once, at the end. For example "a/b..c" becomes "a_b..c" in the loop and
// "a_b__c" after the second pass.
std::string login_name_as_backup_suffix(std::string_view login_name) {
  std::string suffix;
  for (const char ch : login_name) {
    // The cast matters where `char` is signed: the bytes of a UTF-8 sequence would be negative,
    // pass the `< 0x20` test and be replaced one by one.
    const auto c = static_cast<unsigned char>(ch);
    suffix.push_back(c == '/' || c == '\\' || c < 0x20 || c == 0x7F ? '_' : ch);
  }
  // No ".." survives, so the suffix cannot be read as a step to a parent folder. The search
  // resumes where it replaced: "..." becomes "__.", with a single dot left.
  for (std::size_t at = suffix.find(".."); at != std::string::npos; at = suffix.find("..", at)) suffix.replace(at, 2, "__");
  if (suffix.size() > kMaxBackupSuffixBytes) {
    // If a three-byte character starts at byte 199, byte 200 is a continuation byte, so `end`
    // steps back to 199 and the whole character is dropped rather than split.
    std::size_t end = kMaxBackupSuffixBytes;
    // Never cut a UTF-8 sequence: step back over continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(suffix[end]) & 0xC0) == 0x80) --end;
    suffix.resize(end);
  }
  return suffix;
}

// Works on the stored path, not on the argument, so the folder must already have been stored;
// `establish_root_folder()` calls it last for that reason. A failure to write the bookmark is only
// logged, as sync works without it.
void create_shortcut(const std::string& /*folder_sys_path*/) {
  const std::optional<std::string> folder = text_preference(PreferenceKey::SYNC_DIRECTORY_PATH);
  quarn_assert(folder.has_value(), "No sync directory, cannot create shortcut");
  try {
    if (os::add_file_manager_bookmark(*folder, app_name())) QLOG_INFO("Adding shortcuts to sync directory");
  } catch (const std::exception& error) {
    QLOG_ERROR("Unable to create app shortcut in {}: {}",
               os::file_manager_bookmarks_file().value_or("the file-manager bookmarks").string(), error.what());
  }
}

// Unlike `create_shortcut` this uses the path it is given, and it has to run before `move_aside`
// clears the stored one. A failure is logged and does not hold up the change of user.
void remove_shortcut(const std::string& folder_sys_path) {
  try {
    if (os::remove_file_manager_bookmark(folder_sys_path)) QLOG_INFO("Removed the shortcut to {}", folder_sys_path);
  } catch (const std::exception& error) {
    QLOG_ERROR("Unable to remove the shortcut to {}: {}", folder_sys_path, error.what());
  }
}

// Returns the names of the XDG variables, such as XDG_DESKTOP_DIR, whose folder has the
// application's name anywhere in its path. Directories that are not configured are passed over.
std::vector<std::string> folders_redirected_to_quarn_sync() {
  static constexpr std::array<std::string_view, 8> kUserDirs = {"DESKTOP",     "DOCUMENTS", "DOWNLOAD", "MUSIC",
                                                               "PICTURES",    "PUBLICSHARE", "TEMPLATES", "VIDEOS"};
  std::vector<std::string> names;
  const std::string name = app_name();
  for (const std::string_view dir : kUserDirs) {
    const std::optional<std::string> folder = os::xdg_user_dir(std::string(dir));
    if (!folder || folder->find(name) == std::string::npos) continue;
    std::string variable = "XDG_" + std::string(dir) + "_DIR";
    QLOG_INFO("found folder redirect {} to {}", variable, *folder);
    names.push_back(std::move(variable));
  }
  return names;
}

// ---- The watcher's shared state --------------------------------------------------------------------

struct SyncRootFolder::WatchState {
  // Set once by the constructor, before any observer exists, and not changed in this code
  // afterwards, so it is read without the mutex.
  PauseCallback pause_callback;
  std::mutex mutex;  // guards everything below
  std::optional<std::string> watched_path;
  std::uint64_t watched_inode = 0;
  std::optional<std::uint64_t> watched_device;
  std::unique_ptr<LocalFSObserver> observer;

  // On "SyncDirObserver": anything changed in the parent.
  static void on_parent_changed(const std::shared_ptr<WatchState>& state) {
    // The finding is kept in locals so that the callback and the notification run after the mutex
    // is released. Either of them could otherwise block on a call that needs the same mutex, such
    // as `is_watching()`.
    std::optional<std::string> permission_error;
    bool missing = false;
    {
      std::lock_guard guard(state->mutex);
      // Covers events that arrive after `stop_watcher()` or after the loss was already reported.
      if (!state->watched_path) return;
      try {
        const std::optional<FolderIdentity> identity = read_folder_identity(*state->watched_path);
        // A folder replaced under the same name counts as missing as well: its inode or device
        // differs even though the path exists. The device is compared only when one was stored.
        missing = !identity || identity->inode != state->watched_inode ||
                  (state->watched_device && identity->device != *state->watched_device);
      } catch (const os::OSError& error) {
        // Other errors are passed on with the path still watched, so a later event checks again.
        if (!is_permission_error(error.code().value())) throw;
        QLOG_WARNING("Root folder became inaccessible");
        permission_error = error.what();
      }
      if (!missing && !permission_error) return;
      // Reported once: the path is no longer watched from here on.
      state->watched_path.reset();
    }
    if (missing) QLOG_WARNING("sync directory disappeared while sync was running");
    // Sync is paused before anyone is told, so that it does not go on working against a folder
    // that is gone while the notification is handled.
    if (state->pause_callback) state->pause_callback();
    {
      std::lock_guard guard(state->mutex);
      // Only asks the observer to stop. This runs on the observer's own thread, which cannot join
      // itself; the join is left to `stop_watcher()`. The pointer may be null if `stop_watcher()`
      // took the observer in the meantime.
      if (state->observer) state->observer->stop();
    }
    if (permission_error) {
      post(SyncRootFolderAccessPermissionErrorNotification(*permission_error));
    } else {
      post(SyncRootFolderMissingNotification());
    }
  }
};

// ---- SyncRootFolder --------------------------------------------------------------------------------

SyncRootFolder::SyncRootFolder(PauseCallback pause_callback, Seams seams)
    : pause_callback_(std::move(pause_callback)), seams_(std::move(seams)), watch_(std::make_shared<WatchState>()) {
  // The watch state has its own copy of the callback, so a handler that is still running does not
  // reach back into this object.
  watch_->pause_callback = pause_callback_;
  // A seam that the caller left empty gets the real implementation, so the rest of the class calls
  // both without checking.
  if (!seams_.file_system_type) seams_.file_system_type = real_file_system_type;
  if (!seams_.admin_sync_root) seams_.admin_sync_root = [] { return FileManager::get_admin_configured_sync_root_sys_path(); };
  // Lowered once here, and the type found on disk is lowered in `is_file_system_allowed`, so the
  // comparison ignores ASCII case.
  for (const std::string& type : config().get_string_list("client.file_systems_allow_list")) {
    allowed_file_systems_.push_back(os::ascii_lower(type));
  }
}

SyncRootFolder::~SyncRootFolder() {
  // An exception that leaves a destructor ends the process, so a failure to stop is only logged.
  try {
    stop_watcher();
  } catch (const std::exception& error) {
    QLOG_WARNING("Could not stop watching the sync folder: {}", error.what());
  }
}

std::string SyncRootFolder::get_default_sync_root_sys_path() const {
  const std::optional<std::string> home = os::user_profile_folder();
  quarn_assert(home.has_value(), "The home folder is not known");
  return append_quarn_directory_name_to_sys_path(*home);
}

std::string SyncRootFolder::append_quarn_directory_name_to_sys_path(const std::string& parent_sys_path) const {
  return (fs::path(parent_sys_path) / config().get_string("client.root_directory")).string();
}

// Order of preference: the user's choice, the administrator's, a location derived from the GEN3
// folder, then the default in the home folder. Despite being const it has effects on each call: it
// logs, and the GEN3 branch records a metric and may post a notification.
SyncRootFolder::Candidate SyncRootFolder::get_candidate_sync_root() const {
  Candidate candidate;
  if (auto selected = text_preference(PreferenceKey::SYNC_DIRECTORY_CANDIDATE_PATH)) {
    candidate = {std::move(*selected), SyncRootFolderCandidateType::USER_SELECTED_SYNC_ROOT};
  } else if (auto admin = seams_.admin_sync_root(); admin && !admin->empty()) {
    candidate = {std::move(*admin), SyncRootFolderCandidateType::ADMIN_CONFIG_SYNC_ROOT};
  } else if (auto gen3 = text_preference(PreferenceKey::GEN3_FOLDER_PATH);
             gen3 && fs::path(*gen3).parent_path().string() != os::documents_folder().value_or("")) {
    // The new folder becomes a sibling of the GEN3 one: for /data/Old the candidate is /data/ plus
    // the configured directory name. A GEN3 folder directly in the documents folder is not treated
    // as a custom location and leads to the default.
    candidate = {append_quarn_directory_name_to_sys_path(fs::path(*gen3).parent_path().string()),
                 SyncRootFolderCandidateType::GEN3_CUSTOM_SYNC_ROOT};
    if (!is_file_system_allowed(candidate.sys_path)) {
      std::string default_path = get_default_sync_root_sys_path();
      // The default replaces the GEN3 location only if its own file system is allowed. Otherwise
      // the GEN3 candidate stays, and `create_fresh_root_folder()` refuses it with its own error.
      if (is_file_system_allowed(default_path)) {
        candidate = {std::move(default_path), SyncRootFolderCandidateType::DEFAULT_SYNC_ROOT};
        post(Gen3FolderInvalidFileSystemNotification());
      }
    }
  } else {
    candidate = {get_default_sync_root_sys_path(), SyncRootFolderCandidateType::DEFAULT_SYNC_ROOT};
  }
  QLOG_INFO("sync folder candidate path: {}, type: {}", candidate.sys_path, candidate.type);
  return candidate;
}

// The location is open to the user unless the administrator or the GEN3 folder dictates it; in
// that case the candidate type is returned as the reason.
std::pair<bool, std::optional<std::string_view>> SyncRootFolder::should_allow_customizing_sync_root_location() const {
  const std::string_view type = get_candidate_sync_root().type;
  if (type == SyncRootFolderCandidateType::DEFAULT_SYNC_ROOT ||
      type == SyncRootFolderCandidateType::USER_SELECTED_SYNC_ROOT) {
    return {true, std::nullopt};
  }
  return {false, type};
}

// Only records the wish. Nothing moves until `get_candidate_sync_root()` is next asked, where this
// value comes before the others.
void SyncRootFolder::set_user_selected_sync_root_folder_sys_path_as_candidate(const std::string& sys_path) {
  set_preference(PreferenceKey::SYNC_DIRECTORY_CANDIDATE_PATH, PreferenceValue(sys_path));
}

std::optional<std::string> SyncRootFolder::get_file_system_type(const std::string& sys_path) const {
  return seams_.file_system_type(sys_path);
}

// An undetermined type becomes an empty text and is refused. The metric is recorded on each call,
// whether the type is allowed or not.
bool SyncRootFolder::is_file_system_allowed(const std::string& sys_path) const {
  const std::string type = os::ascii_lower(get_file_system_type(sys_path).value_or(""));
  record_app_metric(AppMetric{.metric_type = "FILE_SYSTEM_TYPE",
                              .module = "sync_root_folder",
                              .key_values = {{"file_system_type", type}}});
  return !type.empty() && std::ranges::find(allowed_file_systems_, type) != allowed_file_systems_.end();
}

std::pair<bool, BadSyncLocationReason> SyncRootFolder::is_good_potential_sync_root_sys_path(
    const std::string& sys_path) const {
  // The checks run from the parent inwards, and the first that fails names the reason. Rights on
  // the parent come before the existence test because `lexists` also answers false when the path
  // cannot be reached.
  try {
    const fs::path path(sys_path);
    const std::string parent = path.parent_path().string();
    if (parent.empty() || !fs::is_directory(parent)) return {false, BadSyncLocationReason::DOESNT_EXIST};
    // The rights of the effective user, who will create the folder.
    const bool has_write = ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    const bool has_read = ::faccessat(AT_FDCWD, parent.c_str(), R_OK, AT_EACCESS) == 0;
    if (!has_write || !has_read) {
      QLOG_INFO("Lack of permissions for Sync folder candidate path {}: has_write: {}, has_read: {}", sys_path,
                has_write, has_read);
      return {false, BadSyncLocationReason::LACK_OF_PERMISSION};
    }
    if (lexists(sys_path)) return {false, BadSyncLocationReason::ALREADY_EXISTS};
    if (const auto gen3 = text_preference(PreferenceKey::GEN3_FOLDER_PATH); gen3 && is_at_or_inside(path, *gen3)) {
      return {false, BadSyncLocationReason::INSIDE_GEN3_FOLDER};
    }
    if (!is_file_system_allowed(sys_path)) return {false, BadSyncLocationReason::INVALID_FS_TYPE};
    return {true, BadSyncLocationReason::NONE};
  } catch (const std::exception& error) {
    QLOG_WARNING("Unexpected exception in is_good_potential_sync_root_sys_path: {}", error.what());
    // Here NONE comes with false: callers have to look at the flag, since the reason alone does
    // not tell success from an unexpected error.
    return {false, BadSyncLocationReason::NONE};
  }
}

// ---- Establishing ----------------------------------------------------------------------------------

std::pair<std::string, bool> SyncRootFolder::establish_root_folder() {
  std::pair<std::string, bool> result;
  // Turns whatever establishing hits on disk into the errors callers handle: permission trouble
  // apart from the rest. The flag in the result is true when a new folder was created and false
  // when the stored one was kept.
  try {
    result = quarn_convert_os_errors("establish sync folder", [&] { return establish(); });
  } catch (const FileSystemError& error) {
    if (error.kind() == FSErrorKind::FSPermissionDeniedError) throw SyncRootFolderCreationPermissionError(error.what());
    QLOG_WARNING("Failed to move aside Quarn Sync folder when changing user: {:>}", error.what());
    throw SyncRootFolderFSError(error.what());
  }
  create_shortcut(result.first);
  return result;
}

// Decides whether the folder at the stored path is still the synced one. Keeping a wrong folder
// would look like mass deletion, while refusing the right one means downloading again, so the
// identity is weighed in steps: nothing stored or folder gone leads to a fresh folder (or to
// waiting for its disk), a different identity to a fresh one, and a partial match to keeping it
// with the preferences brought up to date.
std::pair<std::string, bool> SyncRootFolder::establish() {
  const std::optional<std::string> path = text_preference(PreferenceKey::SYNC_DIRECTORY_PATH);
  const std::optional<std::uint64_t> stored_inode = get_preference(PreferenceKey::SYNC_DIRECTORY_INODE).uint64();
  const std::optional<std::uint64_t> stored_device = get_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE).uint64();
  if (!path || !stored_inode) {
    QLOG_DEBUG("No saved directory path");
    return {create_fresh_root_folder(), true};
  }
  const std::optional<FolderIdentity> current = read_folder_identity(*path);
  if (!current) {
    if (!file_system_is_there(*path, stored_device)) {
      // Making a new folder here would empty the sync state, download everything again and later
      // find the real folder in the way: wait for its disk instead.
      QLOG_WARNING("The sync folder {} is missing and the file system that held it is not there; waiting for it",
                   *path);
      post(SyncRootFolderMissingNotification(true));
      throw SyncRootFolderMissingError(*path);
    }
    QLOG_DEBUG("No saved directory path");
    return {create_fresh_root_folder(), true};
  }
  const std::optional<std::int64_t> stored_creation_time =
      get_preference(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME).int64();
  // A changed device counts as a changed inode, because inode numbers mean something only within
  // one file system. A creation time that was never stored compares as different from whatever is
  // found.
  const bool inode_differs = current->inode != *stored_inode || (stored_device && current->device != *stored_device);
  const bool creation_time_differs = stored_creation_time != current->creation_time;
  if (inode_differs || creation_time_differs) {
    const auto text = [](const auto& value) { return value ? std::to_string(*value) : std::string("None"); };
    // Recorded before the cases below are told apart, so folders that are kept after all are
    // counted too.
    record_app_metric(AppMetric{.metric_type = "ROOT_FOLDER_INODE_OR_CREATION_TIME_CHANGED",
                                .module = "RootFolderLocation",
                                .extra_tags = {{"old_inode", text(stored_inode)},
                                               {"new_inode", std::to_string(current->inode)},
                                               {"old_creation_time", text(stored_creation_time)},
                                               {"new_creation_time", std::to_string(current->creation_time)}},
                                .key_values = {{"root_folder_exists", true}}});
  }
  // Example: stored inode 41 and time 1000, found 97 and 2000. Nothing ties the two together, so
  // it is another folder.
  if (inode_differs && creation_time_differs) {
    QLOG_INFO("inode and creation time of root folder have changed. inode: {}, creation time: {}", current->inode,
              current->creation_time);
    return {create_fresh_root_folder(), true};
  }
  // The kernel hands a freed inode number to the next folder made: a folder removed and made again
  // under the same name often has the old number. Where both birth times are known, a folder born at
  // another time is another folder, whatever its number, and taking it for the synced one would
  // delete on the service everything it lacks.
  if (creation_time_differs && stored_creation_time.value_or(0) != 0 && current->creation_time != 0) {
    QLOG_INFO("creation time of root folder has changed with the same inode: another folder. inode: {}, "
              "creation time: {}",
              current->inode, current->creation_time);
    return {create_fresh_root_folder(), true};
  }
  // Example: stored 41 and 1000, found 97 and 1000. The folder is kept and its new numbers are
  // stored; otherwise the watcher, which compares with the stored inode and device, would report
  // it missing at the first event.
  if (inode_differs) {
    QLOG_WARNING("inode of root folder has changed but creation time remains the same. inode: {}, creation time: {}",
                 current->inode, current->creation_time);
    set_preference(PreferenceKey::SYNC_DIRECTORY_INODE, PreferenceValue(current->inode));
    set_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE, PreferenceValue(current->device));
  } else if (creation_time_differs) {
    QLOG_WARNING("creation time of root folder has changed but inode remains the same. inode: {}, creation time: {}",
                 current->inode, current->creation_time);
    set_preference(PreferenceKey::SYNC_DIRECTORY_CREATION_TIME, PreferenceValue(current->creation_time));
  }
  // Folders established before the device was kept learn it now.
  if (!stored_device) set_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE, PreferenceValue(current->device));
  return {*path, false};
}

// Tells a deleted folder from an unmounted disk. If the folder was on device 8 and its parent is
// now on device 5, the mount is absent and the answer is false; with the parent still on device 8
// only the folder itself is gone.
bool SyncRootFolder::file_system_is_there(const std::string& sys_path, std::optional<std::uint64_t> stored_device) const {
  const std::string parent = fs::path(sys_path).parent_path().string();
  const std::optional<os::FileStatus> parent_status = os::find_file_status(parent);
  // A mount point's folder that is gone with its file system, or a parent that is no folder.
  if (!parent_status || !parent_status->is_directory()) return false;
  // Without a stored device the folder that still has its parent counts as deleted from its disk.
  return !stored_device || parent_status->device == *stored_device;
}

// Used whenever no stored folder can be kept. The steps depend on their order: whatever occupies
// the path is moved before the folder is made, and the identity can be read only once it exists.
// Preferences are written last, so a failure earlier on does not store a folder that was never
// finished.
std::string SyncRootFolder::create_fresh_root_folder() {
  QLOG_INFO("Creating fresh sync directory");
  const Candidate candidate = get_candidate_sync_root();
  const std::string& path = candidate.sys_path;
  // A volume mounted at the folder's place cannot be moved aside (the rename fails with EBUSY), and
  // it cannot be the sync folder either: a download is renamed into place from a temporary folder on
  // the sync folder's volume outside the sync folder, and such a volume has none (a rename from
  // anywhere else fails with EXDEV). Said in the alert and the log rather than waiting for ever.
  if (is_mount_point_folder(path)) {
    QLOG_WARNING("The sync folder {} is the mount point of a volume of its own: it cannot be moved aside, nor "
                 "receive downloads; it is not used",
                 path);
    throw SyncRootFolderFSError(fmt::format(
        "{} is the mount point of a volume of its own, which cannot be moved aside nor receive downloads (they need a "
        "temporary folder on the same volume outside the sync folder): choose a folder inside the volume instead",
        path));
  }
  // A successful move posts the backup notification. A failed one does not throw, so it is the
  // `mkdir` below that ends the attempt with EEXIST.
  if (lexists(path)) move_aside(path, backup_suffix_and_reason());
  if (!is_file_system_allowed(path)) {
    QLOG_WARNING("The file system of {} is {}, which is not supported", path,
                 get_file_system_type(path).value_or("None"));
    throw SyncFolderInvalidFileSystemError();
  }
  quarn_convert_os_errors("create sync folder", path, [&] {
    // Missing parents are created first, since `mkdir` makes only the last element. Mode 0700
    // gives access to the owner alone.
    make_private_directories(fs::path(path).parent_path().string());
    // Never a folder that is already there: one that could not be moved aside stays in the way.
    if (::mkdir(path.c_str(), 0700) != 0) os::raise_last_os_error("Cannot create the sync folder", path);
  });
  record_app_metric(AppMetric{.metric_type = "ROOT_SYNC_FOLDER_CANDIDATE_TYPE",
                              .module = "sync_root_folder",
                              .key_values = {{"root_folder_candidate_type", candidate.type}}});
  const std::optional<FolderIdentity> identity = read_folder_identity(path);
  // Without a usable inode neither the next start nor the watcher could recognise the folder, so
  // it is refused before anything is stored.
  if (!identity || identity->inode == 0) {
    raise_fs_error(FSErrorKind::FSUnsupportedError,
                   FSErrorInfo{.msg = "Unable to support file systems without inodes", .path = path});
  }
  store_identity(*identity);
  set_folder_path(path);
  return path;
}

void SyncRootFolder::set_folder_path(const std::string& sys_path) {
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, PreferenceValue(sys_path));
  set_artwork(sys_path, true);
}

// The same suffix is used for the folder and the databases. With no previous login name stored the
// suffix is "backup", and the reason says that the folder was simply not tracked.
std::pair<std::string, std::string_view> SyncRootFolder::backup_suffix_and_reason() const {
  std::string login = login_name_as_backup_suffix(text_preference(PreferenceKey::PREVIOUS_USER_LOGIN_NAME).value_or(""));
  if (!login.empty()) return {std::move(login), SyncFolderBackupReason::LOGGED_IN_USER_CHANGED};
  return {std::string(kBackupSuffix), SyncFolderBackupReason::CURRENT_FOLDER_NOT_TRACKED_BY_SYNC};
}

void SyncRootFolder::move_aside(const std::string& sys_path,
                                const std::pair<std::string, std::string_view>& suffix_and_reason) {
  PerformanceAnalytics::get_shared_instance().record_event("MOVE_ASIDE_OLD_USER", 1, PerformanceGroups::SYNC_APP);
  const auto& [suffix, reason] = suffix_and_reason;
  // Checked again because the change of user calls this with a stored path whose folder may
  // already be gone; then only the preferences are cleared.
  if (lexists(sys_path)) {
    try {
      const std::string backup = quarn_convert_os_errors("move aside", sys_path, [&] {
        // `symlink_status` looks at the link itself, so a link to a folder is moved as a FILE and
        // its target stays where it is.
        const ItemType type = fs::is_directory(fs::symlink_status(sys_path)) ? ItemType::FOLDER : ItemType::FILE;
        return move_aside_path(sys_path, type, suffix);
      });
      // The backup is no longer the sync folder, so it must not keep looking like one.
      set_artwork(backup, false);
      post(SyncFolderBackedUpNotification(backup, reason));
    } catch (const FileSystemError& error) {
      post_move_aside_failure(error);
    }
  }
  // Reached after a failed move as well: the old folder then stays where it is but is no longer
  // tracked.
  clear_stored_folder();
}

void SyncRootFolder::move_database_files_aside(const std::pair<std::string, std::string_view>& suffix_and_reason) {
  PreferencesManager& preferences = PreferencesManager::get_shared_instance();
  // The paths are collected while the preferences are still open. The cache is then cleared and
  // the database closed, because a file must not be renamed under an open connection that could go
  // on writing to it.
  std::vector<std::string> db_paths{preferences.db_path()};
  for (std::string& other : other_database_sys_paths()) db_paths.push_back(std::move(other));
  preferences.clear_cache();
  preferences.close();
  for (const std::string& db_path : db_paths) {
    // Whole in its main file before it moves; the side files go with it whatever is left in them.
    checkpoint_database_file(db_path);
    if (!lexists(db_path)) continue;
    // Each database is handled on its own: one that cannot be moved is reported and the others
    // still move.
    try {
      quarn_convert_os_errors("move aside", db_path, [&] {
        const std::string target = get_conflict_name(db_path, ItemType::FILE, suffix_and_reason.first);
        QLOG_INFO("Renaming {} to {}", db_path, target);
        move_database_aside(db_path, target);
      });
    } catch (const FileSystemError& error) {
      post_move_aside_failure(error);
    }
  }
}

void SyncRootFolder::move_aside_sync_root_folder_and_database_files_if_user_has_changed(
    QuarnAuthentication& authentication) {
  move_aside_sync_root_folder_and_database_files_if_user_has_changed(
      [&authentication] { authentication.save_authenticated_user_info_in_preferences(); });
}

void SyncRootFolder::move_aside_sync_root_folder_and_database_files_if_user_has_changed(
    const std::function<void()>& save_authenticated_user_info_in_preferences) {
  // A flag that was never stored counts as "not changed", so an ordinary start leaves here without
  // touching anything.
  if (!get_preference(PreferenceKey::LOGGED_IN_USER_HAS_CHANGED).boolean().value_or(false)) return;
  QLOG_INFO("New user logged in, moving aside old db and sync folder");
  // Read first, because the previous login name is itself a preference and its database is about
  // to be moved away.
  const auto suffix_and_reason = backup_suffix_and_reason();
  if (const auto path = text_preference(PreferenceKey::SYNC_DIRECTORY_PATH)) {
    remove_shortcut(*path);
    move_aside(*path, suffix_and_reason);
  }
  move_database_files_aside(suffix_and_reason);
  // Comes after the move so that the new user's details are not carried off with the old user's
  // database. An empty callback is allowed.
  if (save_authenticated_user_info_in_preferences) save_authenticated_user_info_in_preferences();
}

// Returns true when establishing is worth another try, and false when no path is stored or a stop
// was requested. It blocks the calling thread in between and looks once per `poll_interval`.
bool SyncRootFolder::wait_for_root_folder(std::stop_token stop, Seconds poll_interval) const {
  const std::optional<std::string> path = text_preference(PreferenceKey::SYNC_DIRECTORY_PATH);
  if (!path) return false;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  const std::optional<std::uint64_t> stored_device = get_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE).uint64();
  bool error_logged = false;
  while (!stop.stop_requested()) {
    // Back is the folder at its path, or the file system that held it without the folder (a disk
    // mounted again that lost it): `establish_root_folder` then tells which, and whether the folder
    // found there is the one this client tracks.
    try {
      if (lexists(*path) || file_system_is_there(*path, stored_device)) return true;
    } catch (const std::exception& error) {
      // Logged only the first time, as a lasting error would otherwise fill the log at each poll.
      // An error counts as "not back yet".
      if (!error_logged) QLOG_WARNING("Cannot tell whether the sync folder {} is back: {}", *path, error.what());
      error_logged = true;
    }
    // Serves as a sleep that a stop request interrupts. The predicate is always false, so the wait
    // ends only with the interval or the stop; the mutex is local and guards no data.
    wake.wait_for(lock, stop, poll_interval, [] { return false; });
  }
  return false;
}

// ---- Watching --------------------------------------------------------------------------------------

void SyncRootFolder::start_watcher() {
  const std::optional<std::string> path = text_preference(PreferenceKey::SYNC_DIRECTORY_PATH);
  const std::optional<std::uint64_t> inode = get_preference(PreferenceKey::SYNC_DIRECTORY_INODE).uint64();
  quarn_assert(path.has_value(), "SYNC_DIRECTORY_PATH must be set to watch the sync folder");
  quarn_assert(inode.has_value(), "SYNC_DIRECTORY_INODE must be set to watch the sync folder");
  // Ends an earlier watch first, so a repeated start does not leave two observers running.
  stop_watcher();
  // A weak reference keeps the handler from holding the state alive; an event that comes after the
  // state is gone does nothing.
  const std::weak_ptr<WatchState> weak_state = watch_;
  auto handler = std::make_shared<WatchdogDirectoryChangedHandler>([weak_state](const std::string&) {
    if (const auto state = weak_state.lock()) WatchState::on_parent_changed(state);
  });
  auto observer = std::make_unique<LocalFSObserver>();
  observer->set_name("SyncDirObserver");
  observer->set_daemon(true);
  const std::optional<std::uint64_t> device = get_preference(PreferenceKey::SYNC_DIRECTORY_DEVICE).uint64();
  // Held until the observer is stored, so an event that arrives at once waits in
  // `on_parent_changed` and then finds both the identity and the observer to stop. Being declared
  // after `observer`, the guard is released before a failed start destroys it.
  std::lock_guard guard(watch_->mutex);
  watch_->watched_path = *path;
  watch_->watched_inode = *inode;
  watch_->watched_device = device;
  try {
    // The parent is watched, not the folder, since removing or renaming an entry is an event of
    // the directory that contains it. No recursion is needed for that.
    observer->schedule(handler, fs::path(*path).parent_path().string(), /*recursive=*/false);
    observer->start();
  } catch (...) {
    // Without this `is_watching()` would answer true although no observer runs.
    watch_->watched_path.reset();
    throw;
  }
  watch_->observer = std::move(observer);
}

void SyncRootFolder::stop_watcher() {
  // The observer is taken out under the mutex but stopped and joined after its release: its thread
  // may be waiting for that same mutex in `on_parent_changed`, and joining while holding it would
  // block both.
  std::unique_ptr<LocalFSObserver> observer;
  {
    std::lock_guard guard(watch_->mutex);
    watch_->watched_path.reset();
    observer = std::move(watch_->observer);
  }
  // Nothing was being watched, or an earlier call already took the observer, so calling this
  // repeatedly does no harm.
  if (!observer) return;
  observer->stop();
  observer->join(Seconds(config().get_double("client.thread_wait_timeout")));
}

// Turns false as soon as a loss is found, even though the observer object remains until
// `stop_watcher()`.
bool SyncRootFolder::is_watching() const {
  std::lock_guard guard(watch_->mutex);
  return watch_->watched_path.has_value();
}

// Adds the local state store to the databases that `move_database_files_aside` moves along with
// the preferences.
std::vector<std::string> MorvikRootFolder::other_database_sys_paths() const {
  return {FileManager::get_file_sys_path(FileType::LOCAL_STATE_STORE_DATABASE_FILE)};
}

// The choice is made once, from the environment, and callers work with the base type from then on.
std::unique_ptr<SyncRootFolder> make_sync_root_folder(SyncRootFolder::PauseCallback pause_callback,
                                                      SyncRootFolder::Seams seams) {
  if (Environment::is_quarn_desktop()) {
    return std::make_unique<MorvikRootFolder>(std::move(pause_callback), std::move(seams));
  }
  return std::make_unique<SyncRootFolder>(std::move(pause_callback), std::move(seams));
}

}  // namespace quarn
