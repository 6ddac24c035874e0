// What a folder watch delivers to: the interface a `LocalFSObserver` (platform/local_fs_observer)
// calls when something changed in a watched folder. It lives below the platform layer so that
// utilities can implement it without knowing the observer.
//
// `dispatch` runs on the observer's thread and must hand work over; implementations say which
// state they share and how it is guarded.
#pragma once

#include <string>

namespace quarn {

class FileSystemEventHandler {
 public:
  virtual ~FileSystemEventHandler() = default;
  virtual void dispatch(const std::string& changed_sys_path) = 0;
};

}  // namespace quarn
