// Which items take part in sync: the rules that judge one item from its name, its type and (on the
// local side) its file attributes, and the folders whose listing may fail without complaint.
//
// Answers are `ItemSyncability` values carrying an `ItemStatusReason`: SYNCABLE, IGNORABLE (left
// alone silently: hidden, system and temporary files, links) or UNSUPPORTED (refused and shown as a
// problem: file types and names that cannot sync).
//
// Order of judging:
//   1. Links first, whatever the item's type: a local item with the ALIAS_OR_SYMBOLIC_LINK or the
//      HARD_LINK attribute that is not a file is IGNORABLE / LINK_OR_ALIAS. (A link to a folder
//      judged as a folder would be synced as one: its content, which lies outside the sync folder,
//      would be uploaded, and a link that points at one of its own ancestors would be walked for
//      ever.)
//   2. Any other folder is SYNCABLE.
//   3. Files: the ignorable attributes in the order ALIAS_OR_SYMBOLIC_LINK, HIDDEN, SYSTEM; then
//      the ignorable name rules in the order SYSTEM_ITEM, TEMPORARY_ITEM, LINK_OR_ALIAS,
//      HIDDEN_ITEM; then the HARD_LINK attribute, UNSUPPORTED / LINK_OR_ALIAS (a file with more than
//      one name is a problem item, never left alone silently: a synced file that gains a second
//      link must not look like a deleted one); then the unsupported name rules in the order
//      WEB_ONLY_DOCUMENT, UNSUPPORTED_TYPE, UNSUPPORTED_NAME. A web document is UNSUPPORTED on the
//      local side and IGNORABLE on the cloud side (the service keeps it; there is nothing to
//      download).
//   4. Anything else is SYNCABLE.
//
// The name rules are matchers written out by hand, not regular expressions. Each one stands for a
// pattern searched in the name, with these meanings: letters match without regard to ASCII case
// unless said otherwise; "any character" is any character but a line feed; "at the end" also
// holds before one final line feed. (The character rules of Windows names do not apply to Linux
// names, which may hold anything but "/" and NUL; only the backslash rule remains.)
//
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/os_fs_ext/file_info.h"
#include "sync/core/item_syncability.h"
#include "util/item_type.h"

namespace quarn {

class FileSystemError;

SyncabilityValue syncability_of_local_item(std::string_view name, ItemType item_type = ItemType::FILE,
                                           const FSItemAttributes& fs_attributes = {});
// A cloud item whose name cannot be a name here (empty, "." or "..", or holding "/" or NUL) is
// UNSUPPORTED / UNSUPPORTED_NAME whatever its type, before any other rule.
SyncabilityValue syncability_of_quarn_item(std::string_view name, ItemType item_type = ItemType::FILE);

// Whether `name` can be the name of an item in a local folder: not empty, not "." or "..", and
// without "/" or NUL.
bool can_exist_locally(std::string_view name);

// Whether a folder whose listing failed with `error` may be left out quietly: a name of the form
// EFS<digits>.TMP (the encrypting file system's work folders, a rule of the Windows build) or
// .<anything>.cls, failing for lack of permission.
bool is_acceptable_unexpandable_node(std::string_view node_name, const FileSystemError& error);

// Whether `sys_path` is a folder (a link is not followed) that cannot be listed and may be left
// out quietly (`is_acceptable_unexpandable_node` of its name and the listing's error). False for
// anything that is not a folder and for a folder that can be listed.
bool is_acceptable_unexpandable_directory(const std::string& sys_path);

}  // namespace quarn
