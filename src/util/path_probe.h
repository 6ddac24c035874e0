// What the path and conflict-copy functions ask of a file system: whether something is at a path,
// whether it is a regular file, and the SHA-1 of a file. `local_path_probe()` asks the local file
// system; tests hand those functions a probe of their own, so that they run without a disk.
//
// Implementations are called from the caller's thread and must keep no state that needs a lock
// (the local probe keeps none).
#pragma once

#include <string>

namespace quarn {

class PathProbe {
 public:
  virtual ~PathProbe() = default;
  // Whether anything (a link included, not followed) is at the path.
  virtual bool exists(const std::string& sys_path) const = 0;
  // Whether a regular file (not a link to one) is at the path.
  virtual bool is_regular_file(const std::string& sys_path) const = 0;
  // The lower-case hexadecimal SHA-1 of the file's contents. Errors of reading pass on.
  virtual std::string file_sha1(const std::string& sys_path) const = 0;
};

// The probe of the local file system (a process-wide object without state).
const PathProbe& local_path_probe();

}  // namespace quarn
