// Files private to the user (secrets, keys, private state): read and written without following
// symbolic links, 0600 in folders created 0700, replaced whole through a temporary file, fsync and
// rename, so that a crash leaves either the old or the new contents, never a mix.
//
// Stateless; any thread. Concurrent writers of one path each leave a whole file (the last rename
// wins); callers that read, change and write serialise themselves.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::os {

// The file's bytes, or no value when it does not exist. A symbolic link at the path (ELOOP), a path
// that is not a regular file (EINVAL) or a file larger than `max_size` (EFBIG) raise `OSError`; so
// does any other failure to open or read. Never blocks on a FIFO.
std::optional<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_size);

enum class PrivateFileWrite { REPLACE, CREATE_ONLY };

// Writes `data` as the whole new contents of `path` (mode 0600), creating its missing folders with
// mode 0700. With CREATE_ONLY an existing file is left alone and the result is false. The new file
// is flushed before it is renamed into place; the folder entry is then flushed as far as the folder's
// file system allows (some FUSE and network mounts refuse an fsync of a folder: the rename has been
// done by then, so that is no error of the write). Whatever stands at the path (a link, a FIFO) is
// replaced, never followed. `OSError` on failure; the temporary file is then removed. The one writer
// of every file of the program that is replaced whole.
bool write_private_file(const std::filesystem::path& path, std::string_view data,
                        PrivateFileWrite mode = PrivateFileWrite::REPLACE);

// Creates the folder and its missing parents, each with mode 0700 (existing ones are left as they
// are). `OSError` when one cannot be made.
void make_private_folders(const std::filesystem::path& folder);

}  // namespace quarn::os
