// ZIP archives (files deflated, empty ones stored; the 64-bit extensions where needed): checking,
// archiving a file or a folder tree, extracting an archive into a folder with its time stamps.
//
// Archiving never follows a symbolic link: links (and FIFOs, sockets, devices) in a tree are left
// out, and every file is opened with O_NOFOLLOW, so a link planted in a folder cannot carry another
// file into an archive. Extraction writes regular files and folders only, all inside the
// destination: entry names lose drive letters and empty, "." and ".." components, folders are
// opened one by one without following links, and files are created anew (O_EXCL, O_NOFOLLOW); an
// entry made from a link is written as a file holding the link's text, never as a link.
//
// Free functions without shared state; any thread may call them (one call per archive at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "desktop_utils/file_utils.h"

namespace quarn {

// Whether the file is a readable ZIP archive. An unexpected error while checking logs the warning
// "Checking zip file validity of {}, swallowing error {}, and returning False." and gives false.
bool is_valid_zip_file(const std::string& sys_path);

struct ArchiveHooks {
  // For tests: called by `archive` between the walk and the writing of the archive.
  std::function<void()> before_writing;
  // Which items of a folder's tree go into the archive, by their path below the folder ("a/b.txt")
  // and whether they are folders; a folder left out is not walked. None: everything.
  std::function<bool(const std::string& relative_path, bool is_folder)> include;
};

// Adds a file, or a folder's contents, to the ZIP file (created when missing, appended to
// otherwise). A file becomes the entry `dest_path`/<its name>; a folder's sub-folders (folder
// entries) and files become `dest_path`/<path below the folder>, only its own files when not
// `recursive`. A missing source raises os::OSError (ENOENT). A read or write error during the walk
// ends the archiving, with the entries added before it kept. The files are read when the archive is
// written, after the walk: one that cannot be read then (removed, replaced by another file or
// shortened meanwhile) is left out, and the archive written with every other entry. Each such
// error is, with `ignore_errors`, logged ("Error while archiving item. Currently swallowing error
// {}"); without, the first one propagates as a file-system error once the archive is written. An
// archive that is not a valid ZIP, and a file dated before 1980, raise FSOperationFailedError for
// the operation "archive".
void archive(const std::string& source_sys_path, const std::string& destination_zip_file_sys_path,
             bool ignore_errors = false, const std::string& dest_path = "", bool recursive = true,
             const ArchiveHooks& hooks = {});

// The most bytes the files of one archive may expand to, unless the caller says otherwise.
inline constexpr std::uint64_t DEFAULT_MAX_EXTRACTED_SIZE = std::uint64_t{16} << 30;  // 16 GiB

struct ExtractLimits {
  // The most bytes the files of the archive may expand to together, by the sizes they declare.
  std::uint64_t max_total_size = DEFAULT_MAX_EXTRACTED_SIZE;
  // The free bytes of a volume; the extraction must leave MIN_ACCEPTABLE_FREE_DISK_SPACE free.
  FreeSpaceFunction free_space = quarn::free_space;
};

// Extracts every entry into the folder (created when missing), in archive order, and gives files
// and folders the entries' time stamps (the entry's date and time read as local time).
//
// Before anything is written, the sizes the files declare are added up: more than
// `limits.max_total_size` raises FSOperationFailedError, more than the volume can hold while
// keeping MIN_ACCEPTABLE_FREE_DISK_SPACE free raises FSStorageSpaceError. A name already at the
// destination is removed and the entry's file created anew (never written through, so a hard link
// there leaves the file elsewhere as it was). An entry whose content is not of the size it
// declares, and a damaged archive, log "Bad zip file. {}" and raise FileSystemError "Bad zip file:
// <archive path>"; other failures are file-system errors. A failed extraction removes the files and
// folders it made.
void extract_folder(const std::string& source_sys_path, const std::string& destination_sys_path,
                    const ExtractLimits& limits = {});

}  // namespace quarn
