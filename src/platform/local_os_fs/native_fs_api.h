// Operations on absolute paths anywhere on the local disk: temporary folders and files, moves that
// work across volumes, content copies, sizes and tree clean-up. `native_api` of `LocalOSFS`.
//
// Every failure is an error of the file-system error family (util/fs_errors). A `NativeFSAPI`
// keeps only the write function its copies use (the system's, unless a test gives one that fails
// like a full disk); any thread may use it, also several at once.
#pragma once

#include <optional>
#include <string>

#include "os/file.h"
#include "os/file_tree.h"

namespace quarn {

// A temporary file open for reading and writing. With `delete_on_close` it is removed when closed
// or when the object goes away. One thread at a time.
class NativeTempFile {
 public:
  NativeTempFile(os::File file, bool delete_on_close) noexcept
      : file_(std::move(file)), delete_on_close_(delete_on_close) {}
  ~NativeTempFile();
  NativeTempFile(NativeTempFile&&) noexcept = default;
  NativeTempFile& operator=(NativeTempFile&&) = delete;
  NativeTempFile(const NativeTempFile&) = delete;
  NativeTempFile& operator=(const NativeTempFile&) = delete;

  // The file's path.
  const std::string& name() const noexcept { return file_.name(); }
  os::File& file() noexcept { return file_; }
  // Closes the file (and removes it when asked to at creation). Closing twice does nothing.
  void close();

 private:
  os::File file_;
  bool delete_on_close_;
};

class NativeFSAPI {
 public:
  explicit NativeFSAPI(os::WriteFunction write = os::system_write) : write_(std::move(write)) {}

  // A new folder with a unique random name (mode 0700) inside `parent_sys_path` (default: the
  // system's temporary folder); returns its path.
  std::string create_temp_folder(const std::optional<std::string>& parent_sys_path = std::nullopt) const;
  // A new file with a unique random name (mode 0600) inside `parent_sys_path` (default: the
  // system's temporary folder), open for reading and writing.
  NativeTempFile create_temp_file(const std::optional<std::string>& parent_sys_path = std::nullopt,
                                  bool delete_on_close = true) const;
  // Renames a folder to a destination that must not exist (`FSDestinationExistsError`); with
  // `overwrite` the destination tree is deleted first (a missing destination is fine).
  void move_folder(const std::string& src_sys_path, const std::string& dst_sys_path, bool overwrite) const;
  // Renames a file, replacing a file at the destination; a destination that is another name of the
  // same file (a hard link) stays and the source name goes. A rename refused for lack of permission
  // is raised; any other refusal (another volume above all) makes it a copy into a temporary file
  // beside the destination, renamed into place, and the source is deleted: the destination never
  // holds half a copy.
  void move_file(const std::string& src_sys_path, const std::string& dst_sys_path) const;
  // Copies the content (not times or attributes) to the destination, replacing its content. When
  // the copy fails the partial destination is deleted; a full disk gives `FSStorageSpaceError`.
  // Copying a file onto itself is refused.
  void copy_file(const std::string& src_sys_path, const std::string& dst_sys_path) const;
  // The size in bytes (a link is followed).
  std::uint64_t get_file_size(const std::string& src_sys_path) const;
  // Deletes the folder tree, leaving what cannot be deleted; returns true.
  bool clean_up_dir_at_path(const std::string& src_sys_path) const;

 private:
  os::WriteFunction write_;
};

}  // namespace quarn
