// Renaming an item to another of its own names: a second hard link, or another spelling of the same
// folder entry on a case-insensitive volume ("Report.doc" to "report.doc").
//
// rename(2) between two names of one inode succeeds and changes nothing, so the old name would stay
// while the caller believes the move done. These functions go through a temporary name beside the
// destination instead and check the outcome. Stateless; any thread.
#pragma once

#include <string>
#include <system_error>

#include "os/os_error.h"

namespace quarn::os {

// The rename failed once the item had gone to its temporary name, and putting it back failed too:
// the item is at `temporary_sys_path()`. The error number, message and file name are those of the
// error that stopped the rename.
class ItemLeftAtTemporaryNameError : public OSError {
 public:
  ItemLeftAtTemporaryNameError(const OSError& cause, std::string source_sys_path, std::string temporary_sys_path,
                               std::error_code put_back_error);

  const std::string& source_sys_path() const noexcept { return source_sys_path_; }
  const std::string& temporary_sys_path() const noexcept { return temporary_sys_path_; }
  // Why the item could not go back to its source name.
  std::error_code put_back_error() const noexcept { return put_back_error_; }

 private:
  std::string source_sys_path_;
  std::string temporary_sys_path_;
  std::error_code put_back_error_;
};

// Whether both paths name one item (the same device and inode, links not followed). False when
// either is missing.
bool is_same_item(const std::string& first_sys_path, const std::string& second_sys_path);

// Moves the item at `source_sys_path` to `destination_sys_path`, which names the same item (see
// is_same_item): afterwards the item is at the destination, spelled as given, and the source name is
// gone; a hard link at the destination simply stays while the source name is removed. Equal paths
// change nothing. When another item takes the destination meanwhile, the source is put back and
// EEXIST raised; when the outcome cannot be verified, EIO. Throws `OSError`; when the item cannot
// be put back after a failure, `ItemLeftAtTemporaryNameError` (an `OSError` of the same number).
void rename_same_item(const std::string& source_sys_path, const std::string& destination_sys_path);

}  // namespace quarn::os
