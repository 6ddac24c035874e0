// What a folder watch delivers to: the interface a `LocalFSObserver` (platform/local_fs_observer)
// calls when something changed in a watched folder. It lives below the platform layer so that
// utilities can implement it without knowing the observer.
//
// `dispatch` runs on the observer's thread and must hand work over; implementations say which
// state they share and how it is guarded.
#pragma once

#include <string>

namespace quarn {

// One report of a watch: the folder in which something changed and, where the system named it, the
// item that changed there (its name, and whether it is a folder). An empty name stands for the
// whole folder and everything below it: the watched folder after the kernel's queue overflowed or
// while the watch limit leaves folders unwatched, or a folder that arrived with items in it.
struct FolderChange {
  std::string folder_sys_path;
  std::string name;
  bool is_folder = false;
  friend bool operator==(const FolderChange&, const FolderChange&) = default;
};

class FileSystemEventHandler {
 public:
  virtual ~FileSystemEventHandler() = default;
  virtual void dispatch(const std::string& changed_sys_path) = 0;
  // What the observer calls; by default the folder's path alone goes to `dispatch`.
  virtual void dispatch_change(const FolderChange& change) { dispatch(change.folder_sys_path); }
};

}  // namespace quarn
