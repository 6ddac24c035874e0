/*
 * Works out a per-user folder path, creates the folder if it is missing and returns the path only
 * once the folder has passed a check. Nothing is cached, so each call creates and checks anew.
 */
#include "os/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quarn::os {

namespace {

// Creates the folder 0700 when missing and checks that it is ours and private.
void ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
  }
  struct stat st {};
  // A symbolic link at this path has to fail the folder test below, not be judged by its target,
  // hence lstat and not stat.
  if (::lstat(folder.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot inspect " + folder.string());
  }
  // Mode 0750 leaves 050 under the mask and is refused; 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw std::system_error(EPERM, std::generic_category(),
                            folder.string() + " is not a private folder of this user");
  }
}

}  // namespace

std::filesystem::path user_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder;
  // An empty or relative value counts as unset.
  if (xdg != nullptr && *xdg == '/') {
    folder = std::filesystem::path(xdg) / "quarn-sync";
  } else {
    folder = std::filesystem::path("/tmp") / ("quarn-sync-" + std::to_string(::geteuid()));
  }
  ensure_private_folder(folder);
  return folder;
}

std::filesystem::path user_runtime_subdir(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("not a plain folder name: " + std::string(name));
  }
  // mkdir makes one level only, so the parent has to exist first.
  std::filesystem::path folder = user_runtime_dir() / std::string(name);
  ensure_private_folder(folder);
  return folder;
}

}  // namespace quarn::os
