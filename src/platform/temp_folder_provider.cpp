#include "platform/temp_folder_provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>

#include "conf/configuration.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/thread_utils.h"
#include "log/log.h"
#include "os/file_tree.h"
#include "platform/file_manager/file_manager.h"
#include "util/conflict_copies.h"
#include "util/item_type.h"

namespace quarn {

namespace {

std::string errno_description(int error_number, std::string_view path) {
  return fmt::format("[Errno {}] {}: '{}'", error_number, std::strerror(error_number), path);
}

std::optional<dev_t> device_of_folder(const std::string& sys_path) {
  struct stat status {};
  if (::stat(sys_path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return status.st_dev;
}

// A folder others may write to (sticky like /tmp, or writable by group or others).
bool is_shared_folder(const std::string& sys_path) {
  struct stat status {};
  if (::stat(sys_path.c_str(), &status) != 0) return false;
  return (status.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0;
}

// Why the item at the path cannot be our private folder, or no value when it is (after setting a
// folder of ours to 0700). `in_the_way` tells whether a non-folder item stands there.
std::optional<std::string> check_private_folder(const std::string& sys_path, bool* in_the_way = nullptr) {
  struct stat status {};
  if (::lstat(sys_path.c_str(), &status) != 0) return errno_description(errno, sys_path);
  if (S_ISLNK(status.st_mode)) return fmt::format("'{}' is a symbolic link", sys_path);
  if (!S_ISDIR(status.st_mode)) {
    if (in_the_way != nullptr) *in_the_way = true;
    return errno_description(EEXIST, sys_path);
  }
  if (status.st_uid != ::geteuid()) return fmt::format("'{}' belongs to another user", sys_path);
  if ((status.st_mode & 07777) != 0700 && ::chmod(sys_path.c_str(), 0700) != 0)
    return errno_description(errno, sys_path);
  return std::nullopt;
}

std::string new_uuid_text() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

}  // namespace

std::string uniform_sys_path(const std::string& sys_path) {
  std::string path;
  try {
    path = LocalOSFS(sys_path).root_sys_path();
  } catch (const FileSystemError&) {
    path = std::filesystem::path(sys_path).lexically_normal().string();
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// ---- TempFolder ----

TempFolder::TempFolder(TempFolder&& other) noexcept
    : sys_path_(std::move(other.sys_path_)), clean_on_exit_(other.clean_on_exit_) {
  other.sys_path_.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    clean();
    sys_path_ = std::move(other.sys_path_);
    clean_on_exit_ = other.clean_on_exit_;
    other.sys_path_.clear();
  }
  return *this;
}

TempFolder::~TempFolder() { clean(); }

void TempFolder::clean() {
  if (sys_path_.empty() || !clean_on_exit_) return;
  try {
    os::remove_tree(sys_path_);
  } catch (const os::OSError& error) {
    if (error.error_number() != ENOENT)
      QLOG_WARNING("Error {:>} happened while cleaning up the temp folder {}", error.what(), sys_path_);
  } catch (const std::exception& error) {
    QLOG_WARNING("Error {:>} happened while cleaning up the temp folder {}", error.what(), sys_path_);
  }
  sys_path_.clear();
}

// ---- TempFolderProvider ----

TempFolderProvider::TempFolderProvider(const std::string& sys_path_on_target_volume, Hooks hooks)
    : sys_path_on_target_volume_(sys_path_on_target_volume), hooks_(std::move(hooks)) {
  if (!hooks_.device_of) hooks_.device_of = device_of_folder;
  if (!hooks_.sleep) hooks_.sleep = [](std::chrono::duration<double> span) { main_or_background_thread_sleep(span); };
  if (!hooks_.app_data_folder) {
    hooks_.app_data_folder = [] {
      return FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, false);
    };
  }

  constexpr std::size_t kFailuresKept = 3;
  std::deque<Failure> failures;
  const std::vector<std::string> candidates = candidate_parent_folders();
  std::optional<std::string> chosen;
  for (const auto& candidate : candidates) {
    if (auto error = make_sure_folder_exists(candidate)) {
      failures.push_back({candidate, std::move(*error)});
      if (failures.size() > kFailuresKept) failures.pop_front();
      continue;
    }
    chosen = candidate;
    break;
  }

  if (!chosen) {
    QLOG_WARNING(
        "temp_folder_provider was unable to initialize a parent_sys_path. Tried {:>} locations. "
        "sys_path_on_target_volume: {}",
        candidates.size(), sys_path_on_target_volume_);
    for (std::size_t i = 0; i < failures.size(); ++i) {
      QLOG_WARNING("temp_folder_provider exception N-{:>}: sys_path={}, ex={}.", failures.size() - 1 - i,
                   failures[i].sys_path, failures[i].error);
    }
    return;
  }
  delete_directory_content(*chosen, /*ignore_all_os_errors=*/true);
  QLOG_INFO("temp_folder_provider is using the following sys_path: {}.", *chosen);
  parent_folder_sys_path_ = uniform_sys_path(*chosen);
  local_os_fs_ = std::make_unique<LocalOSFS>(*parent_folder_sys_path_);
  local_os_fs_->set_folder_hidden(*parent_folder_sys_path_);
}

std::vector<std::string> TempFolderProvider::candidate_parent_folders() const {
  const Configuration& configuration = Configuration::get_shared_instance();
  std::vector<std::string> locations;
  for (const char* variable : {"TMPDIR", "TEMP", "TMP"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') locations.emplace_back(value);
  }
  for (auto& location : configuration.get_string_list("app.sync_temp_folder_locations")) {
    if (!location.empty()) locations.push_back(std::move(location));
  }
  if (auto app_data = hooks_.app_data_folder()) locations.push_back(std::move(*app_data));
  std::string target = sys_path_on_target_volume_;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  locations.push_back(std::filesystem::path(target).parent_path().string());

  const auto target_device = hooks_.device_of(uniform_sys_path(sys_path_on_target_volume_));
  const std::string name = configuration.get_string("client.sibling_folder_name");
  std::vector<std::string> seen;
  std::vector<std::string> candidates;
  for (const auto& location : locations) {
    if (location.empty() || !target_device) continue;
    const std::string folder = uniform_sys_path(location);
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    if (hooks_.device_of(folder) != target_device) continue;
    // Where others may create names, the name carries our user id, so nobody can take it first.
    candidates.push_back(os::join_path(
        folder, is_shared_folder(folder) ? fmt::format("{}-{}", name, ::geteuid()) : name));
  }
  return candidates;
}

std::optional<std::string> TempFolderProvider::make_sure_folder_exists(const std::string& sys_path) const {
  const Configuration& configuration = Configuration::get_shared_instance();
  const std::int64_t attempts = std::max<std::int64_t>(1, configuration.get_int("client.temp_folder_create_attempts"));
  const std::chrono::duration<double> pause(configuration.get_double("client.temp_folder_create_sleep_between_attempts"));
  std::string last_error;
  for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) hooks_.sleep(pause);
    if (::mkdir(sys_path.c_str(), 0700) != 0 && errno != EEXIST) {
      last_error = errno_description(errno, sys_path);
      continue;
    }
    bool in_the_way = false;
    auto problem = check_private_folder(sys_path, &in_the_way);
    if (!problem) {
      if (attempt > 0)
        QLOG_WARNING("temp_folder_provider took {:>} retries before it determined {} was good to go", attempt,
                     sys_path);
      return std::nullopt;
    }
    if (!in_the_way) return problem;  // a link or a folder of another user: never ours to use
    try {
      move_aside_path(sys_path, ItemType::FILE, kMoveAsideSuffix);
    } catch (const std::exception& error) {
      QLOG_INFO("Failed to move file {}, due to: {}", sys_path, error.what());
    }
    last_error = std::move(*problem);
  }
  return last_error;
}

TempFolder TempFolderProvider::new_temp_folder(std::string_view extension, bool clean_on_exit) const {
  if (!parent_folder_sys_path_) throw TempFolderCreationError({.path = sys_path_on_target_volume_});
  const std::string& parent = *parent_folder_sys_path_;
  std::optional<std::string> problem;
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = errno_description(errno, parent);
  } else {
    problem = check_private_folder(parent);
  }
  if (problem) {
    QLOG_WARNING("Cannot create sync temp folder for path: {}, due to {}", parent, *problem);
    throw TempFolderCreationError({.path = parent, .details = *problem});
  }
  local_os_fs_->set_folder_hidden(parent);

  if (extension.find('/') != std::string_view::npos)
    throw FSInvalidCharsInPathError({.path = std::string(extension)});
  const std::string sys_path = os::join_path(parent, new_uuid_text() + std::string(extension));
  if (::mkdir(sys_path.c_str(), 0700) != 0) raise_fs_error_for_errno("make folder", sys_path);
  return TempFolder(sys_path, clean_on_exit);
}

}  // namespace quarn
