// File operations on a whole SQLite database: the main file together with the side files SQLite
// keeps beside it ("-wal", "-shm", "-journal").
//
// A database must never be moved or deleted without its side files: SQLite would pair a stale
// write-ahead log or hot journal with whatever file next appears under the name and bring old pages
// back. The main file goes first, so a failure leaves either the whole database in place or a main
// file with no foreign side files (SQLite discards side files of a missing or empty main file).
//
// Free functions without state; any thread may call them. No database connection may be open on the
// file while it is moved or deleted.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quarn {

// The suffixes of SQLite's side files, in the order they are handled.
inline constexpr std::array<std::string_view, 3> kDatabaseSideFileSuffixes = {"-wal", "-shm", "-journal"};

// Moves the database at `sys_path` with its side files to `destination` (and `destination` + suffix),
// first removing any existing file under each destination name. A rename never replaces a file, and
// a file held by another process gets up to 10 more tries, 0.2 s apart (the retrying file operations
// of `retryable_file_system_operations`). Throws `os::OSError` (a std::system_error) on the first
// failure.
void move_database_aside(const std::string& sys_path, const std::string& destination);

// Folds the write-ahead log of the database at `sys_path` into its main file, through a connection of
// its own that is closed again: after this the database is whole in its main file unless another
// connection still has it open. Best effort: returns whether the checkpoint ran; a missing file, a
// file without a log or any SQLite failure gives false and changes nothing else. Never creates the
// file.
bool checkpoint_database_file(const std::string& sys_path);

// Deletes the database at `sys_path` with its side files; missing files are not an error. Retries
// and errors as above.
void remove_database_files(const std::string& sys_path);

}  // namespace quarn
