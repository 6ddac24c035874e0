// Renaming an item to another of its own names: a second hard link, or another spelling of the same
// folder entry on a case-insensitive volume ("Report.doc" to "report.doc").
//
// rename(2) between two names of one inode succeeds and changes nothing, so the old name would stay
// while the caller believes the move done. These functions go through a temporary name beside the
// destination instead and check the outcome. Stateless; any thread.
#pragma once

#include <string>

namespace quarn::os {

// Whether both paths name one item (the same device and inode, links not followed). False when
// either is missing.
bool is_same_item(const std::string& first_sys_path, const std::string& second_sys_path);

// Moves the item at `source_sys_path` to `destination_sys_path`, which names the same item (see
// is_same_item): afterwards the item is at the destination, spelled as given, and the source name is
// gone; a hard link at the destination simply stays while the source name is removed. Equal paths
// change nothing. When another item takes the destination meanwhile, the source is put back and
// EEXIST raised; when the outcome cannot be verified, EIO. Throws `OSError`.
void rename_same_item(const std::string& source_sys_path, const std::string& destination_sys_path);

}  // namespace quarn::os
