// The program's facade over one folder of the local disk (the sync folder, a temporary folder, an
// installer folder): the rooted file system itself (`api`), the per-item extensions (`extended_api`)
// and operations on absolute paths anywhere on the disk (`native_api`), plus a few platform
// operations of its own.
//
// The engine's local side, the adapters, the temporary-folder provider, the single-instance lock
// and the updater reach the disk through it. Every failure is an error of the file-system error
// family, except where an operation says it only logs. A `LocalOSFS` holds its three members for
// its lifetime and nothing that changes; any thread may use it, also several at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/local_os_fs/native_fs_api.h"
#include "platform/os_fs/os_fs.h"
#include "platform/os_fs_ext/os_fs_ext.h"

namespace quarn {

namespace os {
class VerifiedFolder;
}

class LocalOSFS {
 public:
  explicit LocalOSFS(std::shared_ptr<const OSFS> os_fs);
  // A facade over a new rooted file system on `root_sys_path` (an existing folder).
  explicit LocalOSFS(const std::string& root_sys_path);
  LocalOSFS(const LocalOSFS&) = delete;
  LocalOSFS& operator=(const LocalOSFS&) = delete;

  const OSFS& api() const noexcept { return *api_; }
  const OSFSExt& extended_api() const noexcept { return extended_api_; }
  const NativeFSAPI& native_api() const noexcept { return native_api_; }

  std::string root_sys_path() const { return api_->get_sys_path(""); }
  std::string path_to_sys_path(std::string_view path) const { return api_->get_sys_path(path); }

  // Gives the folder exactly the hidden attribute. A failure is logged and ignored.
  void set_folder_hidden(const std::string& folder_sys_path) const;
  // Makes an item writable (`is_mutable`) or read-only: a file loses or regains its write
  // permission, a folder only carries the read-only mark, as folders do on Windows. The item is
  // reached through its folder, opened below the root without following a link, and is itself
  // never followed: a link put in the path's way cannot redirect the change.
  void set_item_mutability(std::string_view path, bool is_mutable) const;
  // The same for the entry `name` of a folder the caller has opened and verified.
  void set_item_mutability(const os::VerifiedFolder& parent, const std::string& name, bool is_mutable) const;
  // Folders beside the sync folder for temporary work are a Mac feature.
  static bool is_sibling_folder_supported() { return false; }
  // Packages exist only on the Mac.
  bool ensure_package(std::string_view) const { return false; }
  // Creates the folder and its missing parents, owner-only (0700); an existing item at the path
  // gives `FSDestinationExistsError`. Returns the path.
  static std::string mkdir_with_normalized_sys_path(const std::string& sys_path);
  // A form of the path for programs that take no long or Unicode paths. Linux keeps no short
  // names: the path unchanged.
  static std::string get_safe_sys_path_for_dumb_applications(const std::string& sys_path) { return sys_path; }
  // Lets the system's search index the file's content (clears the not-content-indexed attribute).
  // A failure is logged and ignored.
  void enable_file_content_search(const std::string& file_sys_path) const;
  // Folder-name normalisation is a Mac matter: nothing to repair, and every path can be watched.
  static void repair_folder_name_normalization(const std::string&) {}
  static bool does_real_path_support_watching(const std::string&) { return true; }

 private:
  std::shared_ptr<const OSFS> api_;
  OSFSExt extended_api_;
  NativeFSAPI native_api_;
};

}  // namespace quarn
