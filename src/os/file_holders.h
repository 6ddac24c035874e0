// Which processes hold a file open: a scan of the open descriptors under /proc.
//
// Each process's /proc/<pid>/fd entries are compared with the file by device and inode, so a file
// renamed or reached through another path is still recognised. Processes whose descriptors this
// user may not read (other users' processes, processes that end meanwhile) are skipped. The scan
// stops at its deadline and says so. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarn::os {

struct FileHolder {
  pid_t pid = 0;
  std::string command;  // the process's name (/proc/<pid>/comm), or empty when unreadable
  int fd = -1;          // one descriptor by which it holds the file
};

struct FileHoldersScan {
  std::vector<FileHolder> holders;  // in increasing process id
  bool complete = true;             // false when the deadline cut the scan short
};

// Throws `OSError` when the file itself cannot be examined.
FileHoldersScan find_file_holders(const std::string& file_sys_path,
                                  std::chrono::milliseconds time_limit = std::chrono::seconds(5),
                                  const std::string& proc_root = "/proc");

}  // namespace quarn::os
