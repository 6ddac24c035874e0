// ZIP archives (files deflated, empty ones stored; the 64-bit extensions where needed): checking,
// archiving a file or a folder tree, extracting an archive into a folder with its time stamps.
//
// Archiving never follows a symbolic link: links (and FIFOs, sockets, devices) in a tree are left
// out, and every file is opened with O_NOFOLLOW, so a link planted in a folder cannot carry another
// file into an archive. Extraction writes regular files and folders only, all inside the
// destination: entry names lose drive letters and empty, "." and ".." components, folders are
// opened one by one without following links, and files are opened with O_NOFOLLOW; an entry made
// from a link is written as a file holding the link's text, never as a link.
//
// Free functions without shared state; any thread may call them (one call per archive at a time).
#pragma once

#include <string>

namespace quarn {

// Whether the file is a readable ZIP archive. An unexpected error while checking logs the warning
// "Checking zip file validity of {}, swallowing error {}, and returning False." and gives false.
bool is_valid_zip_file(const std::string& sys_path);

// Adds a file, or a folder's contents, to the ZIP file (created when missing, appended to
// otherwise). A file becomes the entry `dest_path`/<its name>; a folder's sub-folders (folder
// entries) and files become `dest_path`/<path below the folder>, only its own files when not
// `recursive`. A missing source raises os::OSError (ENOENT). A read or write error ends the
// archiving: with `ignore_errors` it is logged ("Error while archiving item. Currently swallowing
// error {}") and the entries added before it stay; without, it propagates as a file-system error. An
// archive that is not a valid ZIP, and a file dated before 1980, raise FSOperationFailedError for
// the operation "archive".
void archive(const std::string& source_sys_path, const std::string& destination_zip_file_sys_path,
             bool ignore_errors = false, const std::string& dest_path = "", bool recursive = true);

// Extracts every entry into the folder (created when missing), in archive order, and gives files
// and folders the entries' time stamps (the entry's date and time read as local time). A damaged
// archive logs "Bad zip file. {}" and raises FileSystemError "Bad zip file: <archive path>"; other
// failures are file-system errors.
void extract_folder(const std::string& source_sys_path, const std::string& destination_sys_path);

}  // namespace quarn
