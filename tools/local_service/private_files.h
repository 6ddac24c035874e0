// The loopback service's files on disk: its data folder and the private folders and files in it
// (keys, tokens, password hashes and contents are for the service's user alone), written through a
// temporary file and a rename. Stateless; safe from any thread for different paths.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::local_service {

// Makes the service's data folder ready: a missing one is created 0700 (its parents as usual). An
// existing folder that other users may enter is made private (0700) when it is empty or already
// holds the service's database; any other such folder is refused with std::runtime_error, since
// it is somebody's folder of other files.
void open_data_folder(const std::filesystem::path& folder);

// Creates `folder` (and its parents) 0700, or takes group and other rights off an existing one.
void make_private_folder(const std::filesystem::path& folder);

// Takes group and other rights off an existing regular file (a symbolic link is left alone).
void make_private_file(const std::filesystem::path& file);

// Writes `text` to `path` through a temporary file and a rename; `mode` applies to the new file.
void write_file_atomically(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644);
std::string read_file(const std::filesystem::path& path);

}  // namespace quarn::local_service
