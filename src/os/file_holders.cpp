/*
 * Finds the processes that hold a file by comparing the device and inode of their open descriptors
 * with those of the file. `find_file_holders` collects the numeric names under `proc_root`, sorts
 * them, then walks each process's `fd` folder through a `Dir`, which closes its stream on every
 * way out of a turn.
 */
#include "os/file_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <optional>

#include "os/os_error.h"

namespace quarn::os {

namespace {

// No value unless the whole name is a number: "12" gives 12, while "12a" and "self" give none.
// This also leaves out "." and "..".
std::optional<long> number_of(const char* name) {
  long value = 0;
  const char* end = name;
  while (*end) ++end;
  auto [ptr, ec] = std::from_chars(name, end, value);
  if (ec != std::errc() || ptr != end || name == end) return std::nullopt;
  return value;
}

std::string command_of(const std::string& proc_root, long pid) {
  std::ifstream file(proc_root + "/" + std::to_string(pid) + "/comm");
  std::string command;
  std::getline(file, command);
  return command;
}

class Dir {
 public:
  explicit Dir(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~Dir() {
    if (dir_) ::closedir(dir_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

FileHoldersScan find_file_holders(const std::string& file_sys_path, std::chrono::milliseconds time_limit,
                                  const std::string& proc_root) {
  struct stat target {};
  // `stat` follows links, as the `fstatat` below does, so both sides describe the file itself.
  if (::stat(file_sys_path.c_str(), &target) != 0) raise_last_os_error("Cannot examine the file", file_sys_path);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;

  FileHoldersScan scan;
  Dir processes(proc_root);
  if (!processes.get()) raise_last_os_error("Cannot list processes", proc_root);
  std::vector<long> pids;
  while (dirent* entry = ::readdir(processes.get())) {
    if (auto pid = number_of(entry->d_name)) pids.push_back(*pid);
  }
  std::sort(pids.begin(), pids.end());

  for (long pid : pids) {
    // Checked between processes, so one long descriptor list can run past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      scan.complete = false;
      break;
    }
    std::string fd_dir = proc_root + "/" + std::to_string(pid) + "/fd";
    Dir descriptors(fd_dir);
    if (!descriptors.get()) continue;  // not ours to read, or gone
    int dir_fd = ::dirfd(descriptors.get());
    while (dirent* entry = ::readdir(descriptors.get())) {
      auto fd = number_of(entry->d_name);
      if (!fd) continue;
      struct stat held {};
      if (::fstatat(dir_fd, entry->d_name, &held, 0) != 0) continue;
      if (held.st_dev == target.st_dev && held.st_ino == target.st_ino) {
        scan.holders.push_back({static_cast<pid_t>(pid), command_of(proc_root, pid), static_cast<int>(*fd)});
        // One descriptor is enough: a process appears once however often it opened the file.
        break;
      }
    }
  }
  return scan;
}

}  // namespace quarn::os
