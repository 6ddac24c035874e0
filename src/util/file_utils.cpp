/*
 * Answers questions about local items by path, chooses and recognises conflict-copy names, and
 * keeps the process's single-instance lock. The item look-ups go through find_file_info, which
 * opens a LocalOSFS on the item's parent for that one question. Conflict names are worked out from
 * the last path component and then tried against the disk; move_aside_path follows with a rename
 * that does not replace, which covers the gap between the two. The lock is the one piece of state
 * held between calls: descriptor and path are set and cleared together under g_lock_mutex.
 */
#include "util/file_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "conf/configuration.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "os/file_status.h"
#include "os/file_tree.h"
#include "platform/file_manager/file_manager.h"
#include "platform/fs_errors.h"
#include "platform/local_os_fs/local_os_fs.h"
#include "sync/core/item_type.h"
#include "util/sync_root.h"

namespace quarn {

namespace {

namespace fs = std::filesystem;

// The error number is a parameter because later calls can overwrite errno; callers pass it, or a
// saved copy, right after the failure.
std::string errno_description(int error_number, std::string_view path) {
  return fmt::format("[Errno {}] {}: '{}'", error_number, std::strerror(error_number), path);
}

// The path without trailing separators ("/" stays "/").
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// (everything up to and including the last separator, the last component).
std::pair<std::string, std::string> split_last_component(std::string_view path) {
  // The folder part keeps its separator, so the two parts joined give the input again: "a/b" gives
  // "a/" and "b", and "b" gives an empty folder part and "b".
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

// Python's splitext of one name: the extension starts at the last "." that is not among the
// name's leading dots (".bashrc" has none).
std::pair<std::string, std::string> split_extension(std::string_view name) {
  // "report.tar.gz" splits into "report.tar" and ".gz". A name made only of dots has no other
  // character and is returned whole.
  const auto first_other = name.find_first_not_of('.');
  const auto dot = name.rfind('.');
  if (first_other == std::string_view::npos || dot == std::string_view::npos || dot < first_other)
    return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// The whole text has to be a number that fits: "2x" or an overflowing count gives no value. An
// absent count gives no value too, so a caller that must tell the two apart looks at the optional
// it passed in.
std::optional<std::int64_t> parse_count(const std::optional<std::string>& count) {
  if (!count) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(count->data(), count->data() + count->size(), value);
  if (error != std::errc() || end != count->data() + count->size()) return std::nullopt;
  return value;
}

bool something_at(const std::string& sys_path) { return os::find_file_status(sys_path).has_value(); }

// The record of the item, asked of a file system rooted at its parent; none when it is missing.
std::optional<FileInfo> find_file_info(const std::string& sys_path) {
  const std::string path(without_trailing_separators(sys_path));
  // A bare name such as "a.txt" has no folder part and is looked up in the current directory.
  auto [parent, name] = split_last_component(path);
  if (parent.empty()) parent = ".";
  // Opening the parent is inside the try as well, so a not-found error from there also means that
  // the item is missing. Other errors pass through to the caller.
  try {
    const LocalOSFS local_fs(parent);
    return local_fs.extended_api().get_file_info_from_path(name, /*include_attributes=*/false);
  } catch (const FSResourceNotFoundError&) {
    return std::nullopt;
  }
}

// Normalising first resolves "." and "..", so "/s/a/../b/" becomes "/", "s", "b"; the empty
// component that a trailing separator leaves is dropped. The root counts as a component, which
// keeps an absolute path from matching a relative one.
std::vector<std::string> non_empty_components(std::string_view path) {
  std::vector<std::string> components;
  for (const auto& component : fs::path(path).lexically_normal()) {
    const std::string text = component.string();
    if (!text.empty()) components.push_back(text);
  }
  return components;
}

// ---- Lock state ----

std::mutex g_lock_mutex;
// -1 means that this process does not hold the lock. take_lock_file writes this and the path
// without locking, so its caller must already hold g_lock_mutex.
int g_lock_fd = -1;
std::string g_lock_sys_path;
bool g_exit_handler_registered = false;

// Opens and locks the file; false when another process holds it or it cannot be opened.
bool take_lock_file(const std::string& sys_path) {
  // A holder that exits in an orderly way removes the file; when that happens between our open and
  // our lock, the lock we get is on a file nobody else will look at. Then the file is opened again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // O_NOFOLLOW refuses a symbolic link at the path, O_NONBLOCK keeps the open from hanging on a
    // FIFO without a reader, and O_CLOEXEC keeps a program started later from inheriting the
    // descriptor and, with it, the lock.
    const int fd = ::open(sys_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      QLOG_WARNING(
          "Got exception while attempting to open the sync lock file; unable to acquire lock. Exception: {}",
          errno_description(errno, sys_path));
      return false;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      QLOG_WARNING(
          "Got exception while attempting to open the sync lock file; unable to acquire lock. Exception: {}",
          errno_description(EINVAL, sys_path));
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved before close, which may change errno.
      const int error = errno;
      ::close(fd);
      // EWOULDBLOCK means that another open of the file holds the lock, the ordinary case of a
      // second instance, so it is not logged.
      if (error != EWOULDBLOCK) {
        QLOG_WARNING("Could not lock the sync lock file: {}", errno_description(error, sys_path));
      }
      return false;
    }
    struct stat at_path {};
    // Device and inode together identify a file. When they differ from the opened one, or nothing
    // is at the path, the lock is on a removed or replaced file and the next attempt starts
    // afresh.
    if (::lstat(sys_path.c_str(), &at_path) == 0 && at_path.st_ino == opened.st_ino &&
        at_path.st_dev == opened.st_dev) {
      g_lock_fd = fd;
      g_lock_sys_path = sys_path;
      return true;
    }
    ::close(fd);
  }
  return false;
}

}  // namespace

// ---- The single-instance lock ----

std::string get_application_lock_file_sys_path() {
  const std::string name = "." + Configuration::get_shared_instance().get_string("client.app_name") + " running";
  // Beside the data it guards, never in a folder that depends on the session (XDG_RUNTIME_DIR is
  // unset under ssh or cron): every process of the user must meet the same lock.
  const auto app_data = FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, true);
  return os::join_path(*app_data, name);
}

bool get_application_file_lock() {
  std::string sys_path;
  try {
    sys_path = get_application_lock_file_sys_path();
  } catch (const std::exception& error) {
    QLOG_WARNING("Got exception while attempting to open the sync lock file; unable to acquire lock. Exception: {}",
                 error.what());
    return false;
  }
  // The path is worked out before the mutex is taken, so configuration and folder look-ups do not
  // run under it.
  std::lock_guard guard(g_lock_mutex);
  if (g_lock_fd >= 0) return true;
  if (!take_lock_file(sys_path)) return false;
  // The flag stays set after a release, so taking the lock again does not register a second
  // handler. The handler does nothing when the lock was already given up.
  if (!g_exit_handler_registered) {
    g_exit_handler_registered = true;
    std::atexit([] { release_application_file_lock(); });
  }
  return true;
}

void release_application_file_lock() {
  std::lock_guard guard(g_lock_mutex);
  if (g_lock_fd < 0) return;
  // Removed while still locked, so that a process waiting for the lock notices the file is gone.
  ::unlink(g_lock_sys_path.c_str());
  ::close(g_lock_fd);
  g_lock_fd = -1;
  g_lock_sys_path.clear();
}

// ---- Items by path ----

std::optional<std::uint64_t> get_inode(const std::string& sys_path) {
  if (auto info = find_file_info(sys_path)) return info->inode;
  return std::nullopt;
}

std::optional<double> get_creation_time(const std::string& sys_path) {
  // The division turns ticks of 100 nanoseconds into seconds: 15,000,000 becomes 1.5.
  if (auto info = find_file_info(sys_path)) return static_cast<double>(info->creation_time) / 1e7;
  return std::nullopt;
}

std::optional<LocalNativeID> get_native_id(const std::string& sys_path) {
  if (auto info = find_file_info(sys_path)) return info->native_id;
  return std::nullopt;
}

bool get_is_directory(const std::string& sys_path) {
  const auto info = find_file_info(sys_path);
  return info && info->is_directory;
}

bool get_is_package(const std::string& sys_path) {
  const std::string path(without_trailing_separators(sys_path));
  // A missing item is answered here, before is_package is asked about its name.
  if (!find_file_info(path)) return false;
  auto [parent, name] = split_last_component(path);
  const LocalOSFS local_fs(parent.empty() ? std::string(".") : parent);
  return local_fs.extended_api().is_package(name);
}

std::optional<LocalNativeID> get_safe_native_id(const std::string& sys_path) {
  // This test stands outside the try, so an unset sync root reaches the caller as an error instead
  // of being logged as a failed look-up.
  if (!is_sys_path_at_or_below(sys_path, get_sync_root_sys_path())) return std::nullopt;
  try {
    return get_native_id(sys_path);
  } catch (const std::exception& error) {
    QLOG_WARNING("Cannot get native id for path: {} due to exception: {}", sys_path, error.what());
    return std::nullopt;
  }
}

// ---- The sync root ----

bool is_sys_path_at_or_below(std::string_view sys_path, std::string_view folder_sys_path) {
  const auto path = non_empty_components(sys_path);
  const auto folder = non_empty_components(folder_sys_path);
  // The size test also protects std::equal, which reads as many components from the path as the
  // folder has. An empty folder path contains nothing, rather than everything.
  if (folder.empty() || path.size() < folder.size()) return false;
  return std::equal(folder.begin(), folder.end(), path.begin());
}

std::string get_sys_path_from_relative_path(std::string_view path) {
  const LocalOSFS local_fs(get_sync_root_sys_path());
  return local_fs.path_to_sys_path(path);
}

std::string get_path_from_vpath(std::string_view vpath) {
  // The platform separator is "/" itself: nothing to replace.
  return std::string(vpath);
}

std::string get_vpath_from_path(std::string_view path) {
  // With the root "/home/u/Sync/", both "a/b" and "/a/b" give "/Sync/a/b", and an empty path gives
  // "/Sync/".
  const std::string root(without_trailing_separators(get_sync_root_sys_path()));
  const std::string base_name = split_last_component(root).second;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return "/" + base_name + "/" + std::string(path);
}

// ---- Conflict copies ----

std::string get_conflict_name(const std::string& sys_path, ItemType item_type, std::string_view suffix,
                              std::optional<int> starting_index) {
  quarn_assert(!suffix.empty(), "The conflict suffix must not be empty");
  quarn_assert(enum_contains<ItemType>(item_type), "{} is not an ItemType", item_type);
  const std::string path(without_trailing_separators(sys_path));
  const auto [folder, last] = split_last_component(path);

  std::string name;
  std::string extension;
  std::int64_t count = 0;
  const auto parsed = parse_conflict_copy_name(last, suffix);
  const auto parsed_count = parsed ? parse_count(parsed->count) : std::nullopt;
  // A name whose count is present but unreadable, for instance too large, is not continued; it is
  // treated as an ordinary name and gets a suffix of its own.
  if (parsed && (parsed_count || !parsed->count)) {
    name = folder + parsed->name;
    extension = parsed->extension.value_or("");
    // count is the number already used, and a copy without a number counts as 1: "report
    // (Ann).doc" leads to "report (Ann 2).doc". An ordinary name starts from 0, which gives the
    // form without a number.
    count = parsed_count.value_or(1);
  } else if (item_type == ItemType::FILE) {
    auto [stem, ext] = split_extension(last);
    name = folder + stem;
    extension = ext;
  } else {
    // A folder's dots belong to its name, so the suffix goes after "v1.2" as a whole.
    name = path;
  }
  if (starting_index) count = *starting_index;

  for (;; ++count) {
    std::string candidate = build_conflict_name({.item_name = name,
                                                 .suffix = std::string(suffix),
                                                 .extension = extension,
                                                 .index = count != 0 ? std::to_string(count + 1) : std::string()});
    // A starting index ends the loop in its first round: 3 gives number 4, taken or not. Otherwise
    // the name was free only at the moment of the test; nothing reserves it.
    if (starting_index || !something_at(candidate)) return candidate;
  }
}

std::optional<std::string> get_path_of_the_previous_conflict_copy_with_the_same_contents(
    std::string_view conflict_path, std::string_view source_path, const LocalNativeID& source_native_id) {
  if (source_native_id.native_item_type != NativeItemType::FILE) return std::nullopt;
  const auto [folder, last] = split_last_component(conflict_path);
  const auto parsed = parse_conflict_name(last);
  if (!parsed || !parsed->count) return std::nullopt;
  const auto count = parse_count(parsed->count);
  if (!count) return std::nullopt;

  // Copy 3 leads to copy 2, and copy 2 to the name without a number.
  const std::string previous =
      folder + build_conflict_name({.item_name = parsed->name,
                                    .suffix = parsed->suffix,
                                    .extension = parsed->extension.value_or(""),
                                    .index = *count > 2 ? std::to_string(*count - 1) : std::string()});
  const std::string previous_sys_path = get_sys_path_from_relative_path(previous);
  const std::string source_sys_path = get_sys_path_from_relative_path(source_path);
  const auto status = os::find_file_status(previous_sys_path);
  if (!status || !status->is_regular_file()) return std::nullopt;
  // Without this test a source that is itself the previous copy would be compared with itself and
  // match.
  if (fs::path(previous_sys_path).lexically_normal() == fs::path(source_sys_path).lexically_normal())
    return std::nullopt;
  // Both files are read in full here, so the cheaper tests come first.
  if (file_sha1(previous_sys_path) != file_sha1(source_sys_path)) return std::nullopt;
  return previous;
}

std::string move_aside_path(const std::string& sys_path, ItemType item_type, std::string_view suffix) {
  const std::string source(without_trailing_separators(sys_path));
  std::string target = get_conflict_name(source, item_type, suffix);
  QLOG_INFO("Renaming {} to {}", source, target);
  // If another item took the target name since it was chosen, the rename fails instead of
  // overwriting it. The log line above is written before the outcome is known.
  quarn_convert_os_errors("move", source, [&] { os::rename_no_replace(source, target); });
  return target;
}

// ---- Spelling on disk ----

std::optional<std::string> get_case_aware_sys_path(const std::string& sys_path, std::optional<std::uint64_t> inode) {
  std::vector<std::string> parts;
  for (std::string_view rest = sys_path;;) {
    const auto slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string target = parts.front() + "/";
  // Holds every spelling found so far, one path level at a time. With "/docs" and "/Docs" both on
  // disk, both stay in until the next component shows which of them contains a match.
  std::vector<std::string> candidates{target};
  bool first = true;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Repeated or trailing separators leave empty parts, which name no level.
    if (parts[i].empty()) continue;
    target += (first ? "" : "/") + parts[i];
    first = false;
    const std::string wanted = casefold(parts[i]);
    std::vector<std::string> next;
    for (const auto& candidate : candidates) {
      std::error_code error;
      // A candidate that is not a folder, or cannot be listed, drops out alone; the search goes on
      // with the others.
      if (!fs::is_directory(candidate, error)) continue;
      std::vector<os::FolderEntry> entries;
      try {
        entries = os::list_folder(candidate);
      } catch (const std::system_error&) {
        continue;
      }
      for (const auto& entry : entries) {
        if (casefold(entry.name) == wanted) next.push_back(os::join_path(candidate, entry.name));
      }
    }
    candidates = std::move(next);
    if (candidates.empty()) return std::nullopt;
  }
  if (inode) {
    // A candidate that vanished since the listing has no inode, compares unequal and is removed
    // too.
    std::erase_if(candidates, [&](const std::string& candidate) { return get_inode(candidate) != inode; });
  }
  if (first) target = parts.front() + "/";
  return find_best_match(target, candidates);
}

}  // namespace quarn
