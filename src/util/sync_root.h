// The sync root: the folder the program keeps in step with the cloud. The utility layer does not
// know where it is stored; the layer that stores it (the preferences) implements `SyncRootSource`,
// and the application installs that source at start (tests install their own).
//
// Any thread may ask; the installed source is guarded by this module's mutex, which is not held
// while the source is asked.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quarn {

class SyncRootSource {
 public:
  virtual ~SyncRootSource() = default;
  // The sync root folder's full path, or no value while none is set. Errors of the store pass on.
  virtual std::optional<std::string> sync_root_sys_path() const = 0;
};

// Installs the source; nullptr removes it.
void set_sync_root_source(std::shared_ptr<const SyncRootSource> source);

// The installed source's sync root; an AssertionError "The preference SYNC_DIRECTORY_PATH is not
// set" while it has none (or no source is installed).
std::string get_sync_root_sys_path();

}  // namespace quarn
