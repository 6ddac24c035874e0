#include "db_model/db_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace quarn {
namespace {

constexpr int kAccessDeniedRetries = 10;
constexpr auto kAccessDeniedRetryDelay = std::chrono::milliseconds(200);

bool is_access_denied(int error) { return error == EACCES || error == EPERM || error == EBUSY; }

// Runs `op` (returning 0 or an errno value) with the retries on access-denied errors.
template <typename Op>
int with_access_denied_retries(Op&& op) {
  int error = op();
  for (int retry = 0; retry < kAccessDeniedRetries && is_access_denied(error); ++retry) {
    std::this_thread::sleep_for(kAccessDeniedRetryDelay);
    error = op();
  }
  return error;
}

bool exists(const std::string& sys_path) {
  struct stat info;
  return ::lstat(sys_path.c_str(), &info) == 0;
}

}  // namespace

void rename_file_no_replace(const std::string& from, const std::string& to) {
  int error = with_access_denied_retries([&] {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "rename " + from + " to " + to);
  }
}

bool remove_file_if_exists(const std::string& sys_path) {
  int error = with_access_denied_retries([&] { return ::unlink(sys_path.c_str()) == 0 ? 0 : errno; });
  if (error == ENOENT) return false;
  if (error != 0) throw std::system_error(error, std::generic_category(), "remove " + sys_path);
  return true;
}

void move_database_aside(const std::string& sys_path, const std::string& destination) {
  remove_file_if_exists(destination);
  for (std::string_view suffix : kDatabaseSideFileSuffixes) remove_file_if_exists(destination + std::string(suffix));
  rename_file_no_replace(sys_path, destination);
  for (std::string_view suffix : kDatabaseSideFileSuffixes) {
    const std::string side = sys_path + std::string(suffix);
    if (exists(side)) rename_file_no_replace(side, destination + std::string(suffix));
  }
}

void remove_database_files(const std::string& sys_path) {
  remove_file_if_exists(sys_path);
  for (std::string_view suffix : kDatabaseSideFileSuffixes) remove_file_if_exists(sys_path + std::string(suffix));
}

}  // namespace quarn
