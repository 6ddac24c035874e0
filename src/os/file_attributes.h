// Windows file attributes over a Linux file system.
//
// The attribute word is kept in the extended attribute "user.quarn.attributes" (hex text) where
// the file system supports user extended attributes. Reading adds what Linux itself says:
// DIRECTORY for folders, REPARSE_POINT for symbolic links, HIDDEN for names that begin with ".",
// READONLY for a regular file without any write permission; NORMAL stands for "no attribute".
// Writing READONLY on a regular file also takes its write permissions away (clearing it gives the
// owner write permission back); on a folder READONLY is only a mark, as on Windows, and never
// changes the folder's permissions. Links are never followed: the item is opened once without
// following a link at its name, and every change goes through that descriptor. The `_at` forms
// name the item as an entry of an open folder, so that no folder of its path is looked up again.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quarn::os {

inline constexpr std::uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;

// Throws `OSError` when the item cannot be examined.
std::uint32_t get_file_attributes(const std::string& sys_path);

// Sets the attribute word (DIRECTORY, REPARSE_POINT and NORMAL are not stored). Returns false when
// the file system keeps no extended attributes, so only the permission part could be applied.
// Throws `OSError` on any other failure.
bool set_file_attributes(const std::string& sys_path, std::uint32_t attributes);

// What a write of the attribute word stored: all of it, or (a link, or a file system without
// extended attributes) only the permission part.
struct FileAttributesWrite {
  bool stored = false;
  // The file system keeps no extended attributes: `not_stored` (the word without DIRECTORY,
  // REPARSE_POINT and NORMAL) was not kept.
  bool no_extended_attributes = false;
  std::uint32_t not_stored = 0;
};
// `set_file_attributes` with the details of what was not stored.
FileAttributesWrite write_file_attributes(const std::string& sys_path, std::uint32_t attributes);

// The same for the entry `name` of the open folder `folder_fd`; `sys_path` names it in errors.
std::uint32_t get_file_attributes_at(int folder_fd, const std::string& name, const std::string& sys_path);
bool set_file_attributes_at(int folder_fd, const std::string& name, std::uint32_t attributes,
                            const std::string& sys_path);
FileAttributesWrite write_file_attributes_at(int folder_fd, const std::string& name, std::uint32_t attributes,
                                            const std::string& sys_path);

}  // namespace quarn::os
