// File utilities of the utility library: SHA-1 of files, streams and data; stream copies with
// SHA-1 and progress; conflict-copy and temporary names; extensions; free space; mount points,
// volumes and file-system types; temporary files and clean-up; and SafeBlockingFileReadProxy, the
// reader that retries reads of non-blocking streams.
//
// Free functions without shared state: any thread may call them. Streams passed in are owned by
// the caller and must stay alive (and be used by no other thread) during the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/byte_stream.h"

namespace quarn {

// The suffix callers use for backup copies.
inline constexpr std::string_view BACKUP_NAME = "backup";
// Block sizes of hashing and copying.
inline constexpr std::size_t SHA1_BUFFER_SIZE = 1048576;
inline constexpr std::size_t COPY_BUFFER_SIZE = 16384;
// A copy from a file of at least PIPELINED_COPY_MINIMUM_SIZE bytes (from its position) into a file
// reads in blocks of PIPELINED_COPY_BLOCK_SIZE, and writes on a thread of its own.
inline constexpr std::size_t PIPELINED_COPY_BLOCK_SIZE = 262144;
inline constexpr std::uint64_t PIPELINED_COPY_MINIMUM_SIZE = 4194304;
// Bytes that must stay free on a volume beyond any write.
inline constexpr std::uint64_t MIN_ACCEPTABLE_FREE_DISK_SPACE = 536870912;

// ---- Hashing -----------------------------------------------------------------------------------

// An incremental SHA-1 (OpenSSL). Not copyable; one thread at a time.
class Sha1 {
 public:
  Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  ~Sha1();

  void update(std::span<const char> data);
  // The lower-case hexadecimal digest of everything fed so far; ends this hash.
  std::string hex_digest();

 private:
  void* context_;  // EVP_MD_CTX
};

// The hexadecimal SHA-1 of a byte string.
std::string data_sha1(std::string_view data);

// The SHA-1 of a stream from its current position to its end, read in SHA1_BUFFER_SIZE blocks
// through SafeBlockingFileReadProxy. A seekable stream gets its position back afterwards, also when
// reading fails (the failure propagates). A stream that reports chunk transfer progress has that
// switched off while it is hashed.
std::string pyfile_sha1(ReadableStream& py_stream);

// pyfile_sha1 of a file opened for reading. Throws std::system_error when it cannot be read.
std::string file_sha1(const std::filesystem::path& sys_path);

// Whether the file starts with the gzip magic bytes 1F 8B.
bool file_is_in_gzip_format(const std::filesystem::path& sys_path);

// ---- Retrying reads ----------------------------------------------------------------------------

// Reads a stream that may be non-blocking: a read that would block (BlockingIOError, or a read
// that returns no result) is tried again after DELAY_AFTER_TIMEOUT, up to MAX_RETRIES attempts in
// all; after the last the blocking error propagates. The wrapped stream is owned by the caller and
// must outlive the proxy.
class SafeBlockingFileReadProxy {
 public:
  static constexpr std::chrono::duration<double> DELAY_AFTER_TIMEOUT{1.0};
  static constexpr int MAX_RETRIES = 10;
  using Sleeper = std::function<void(std::chrono::duration<double>)>;

  // `sleeper` waits between attempts (a seam for tests; by default the calling thread sleeps).
  explicit SafeBlockingFileReadProxy(ReadableStream& file_to_wrap, Sleeper sleeper = {});
  SafeBlockingFileReadProxy(const SafeBlockingFileReadProxy&) = delete;
  SafeBlockingFileReadProxy& operator=(const SafeBlockingFileReadProxy&) = delete;

  // Reads up to buffer.size() bytes; 0 at the end of the stream.
  std::size_t read(std::span<char> buffer);
  // Reads up to `size` bytes.
  std::string read(std::size_t size);

  // Refused: "Retry-safe readLine not yet implemented" / "Retry-safe readall not yet implemented".
  [[noreturn]] std::string readline();
  [[noreturn]] std::string readall();

 private:
  ReadableStream& file_;
  Sleeper sleeper_;
};

// ---- Copying -----------------------------------------------------------------------------------

using ProgressCallback = std::function<void(std::uint64_t bytes_written)>;

// Copies the source to the destination in COPY_BUFFER_SIZE blocks (through
// SafeBlockingFileReadProxy) until a read returns no bytes, and returns the hexadecimal SHA-1 of
// the copied bytes. The callback gets 0 before the first read and the running total after every
// read, the final empty one included; it is called on the calling thread.
//
// From a FileStream on a regular file with at least PIPELINED_COPY_MINIMUM_SIZE bytes left into a
// FileStream, the blocks are PIPELINED_COPY_BLOCK_SIZE bytes and a thread of the copy
// ("ContentCopyWriter") writes each block while the calling thread reads and hashes the next; the
// digest is still that of the bytes written. The running totals then count the bytes read and
// handed to the writer; the last call comes once every byte is written. A failed write stops the
// copy and is raised as the sequential copy raises it.
std::string copy_content_stream(ReadableStream& source_content_stream, WritableStream& destination_content_stream,
                                const ProgressCallback& progress_callback = {});

// Creates or truncates the destination file and copies the stream into it; returns the SHA-1.
std::string copy_content_stream_to_sys_path(ReadableStream& content_stream,
                                            const std::filesystem::path& dest_file_sys_path);

// ---- Names -------------------------------------------------------------------------------------

// The parts of a conflict-copy name: "{item_name} ({suffix} {index}){extension}", where an empty
// index leaves out the blank and the index. Callers name the parts:
//   build_conflict_name({.item_name = "report", .suffix = "conflict", .extension = ".txt", .index = "2"})
struct ConflictNameParts {
  std::string item_name;
  std::string suffix;
  std::string extension;  // with its point, or empty
  std::string index;      // empty for the first copy
};

// "report (conflict 2).txt" for the example above; "report (conflict).txt" without index.
std::string build_conflict_name(const ConflictNameParts& parts);

// The pattern of a conflict-copy name, matched against a whole name or path. Groups: 1 the name,
// 2 what stands inside the parentheses, 3 the suffix before a count, 4 the count, 5 the suffix
// when there is no count, 6 the extension (a point and one or more characters other than a point).
inline constexpr std::string_view CONFLICT_COPY_NAME_REGEX = R"(^(.*) \(((.*) ([0-9]+)|(.+))\)(\.[^.]+)?$)";

// A name or path taken apart by CONFLICT_COPY_NAME_REGEX.
struct ParsedConflictName {
  std::string name;                      // group 1
  std::string suffix;                    // group 3 when there is a count, else group 5
  std::optional<std::string> count;      // group 4
  std::optional<std::string> extension;  // group 6

  bool operator==(const ParsedConflictName&) const = default;
};

// The parts of a conflict-copy name, or none when the name does not have that form.
std::optional<ParsedConflictName> parse_conflict_name(std::string_view name_or_path);

// The parts of a conflict copy made with exactly this suffix, or none when the name or path is no
// such copy: "report (Ann 3).doc" and "report (Ann).doc" are copies made with the suffix "Ann";
// "report (Annie 3).doc" and "Plan (Anniversary).doc" are not. The suffix of the result is `suffix`
// itself, also for a suffix that ends in a blank and digits ("x (Ann 2).doc" is the first copy made
// with the suffix "Ann 2").
std::optional<ParsedConflictName> parse_conflict_copy_name(std::string_view name_or_path, std::string_view suffix);

// Whether the name or path is a conflict copy made with exactly this suffix
// (parse_conflict_copy_name gives its parts).
bool is_conflict_copy_name(std::string_view name_or_path, std::string_view suffix);

// The name followed by "-quarnsync-tmp-" and 30 random lower-case hexadecimal digits.
std::string get_temporary_name(std::string_view name);
// The same with the digits given: the 64 bits of `high_bits`, then the low 56 bits of `low_bits`
// (for callers that draw from a random source of their own, repeatable in tests).
std::string get_temporary_name(std::string_view name, std::uint64_t high_bits, std::uint64_t low_bits);

// The extension of the last path part without its point, lower-cased; empty when there is none
// (".bashrc" has none).
std::string get_file_extension(std::string_view path);
// The extension of the last path part with its point and its case, from the last point on; empty
// when there is none (a point that only points precede starts none: ".bashrc", "..x").
std::string_view path_extension(std::string_view path);

// On Windows the path without a leading "\\?\"; elsewhere the path unchanged.
std::string windows_pretty_print_extended_sys_path(std::string_view sys_path);

// ---- Space, volumes and file systems -----------------------------------------------------------

// The size in bytes. Throws std::filesystem::filesystem_error.
std::uint64_t file_size(const std::filesystem::path& path);

// The bytes available to this user on the volume of the path. Throws std::system_error.
std::uint64_t free_space(const std::filesystem::path& sys_path);

using FreeSpaceFunction = std::function<std::uint64_t(const std::filesystem::path&)>;

// Whether the volume of the path has room for `size` bytes with MIN_ACCEPTABLE_FREE_DISK_SPACE
// left over. `free_space_function` answers the free bytes (by default free_space).
bool has_free_space(const std::filesystem::path& sys_path, std::uint64_t size,
                    const FreeSpaceFunction& free_space_function = free_space);

// The mount point of the mount that holds the path, or of its longest leading part that exists
// (walking up parent by parent); none when nothing of it exists or the mount table cannot be read
// (logged at ERROR).
std::optional<std::filesystem::path> find_mount_point(const std::filesystem::path& sys_path);

// Whether all the paths lie on the same mounted file system: the same mount point, and the same
// st_dev of what exists of each path. A path without a mount point logs a WARNING and gives false.
// Mount look-ups fall back to the process's root folder when the mount table does not list "/"
// (a chroot), so that every existing path has a mount point there too.
bool is_same_volume(const std::vector<std::filesystem::path>& sys_paths);

// The file-system type ("ext4", "tmpfs", "proc", ...) of the mount at exactly that mount point; none
// (logged at ERROR) when there is no such mount or no mount point is given.
std::optional<std::string> find_file_system_type(const std::optional<std::filesystem::path>& mount_point_sys_path);

// Whether the child lies strictly below the parent, both resolved (links followed). False for a
// missing path and for the parent itself.
bool is_child_under_parent(const std::optional<std::filesystem::path>& child_sys_path,
                           const std::optional<std::filesystem::path>& parent_sys_path);

// ---- Temporary files and folders, clean-up -----------------------------------------------------

// The system temporary folder: the first usable of $TMPDIR, $TEMP, $TMP, /tmp, /var/tmp, /usr/tmp
// and the current folder.
std::filesystem::path get_system_temp_dir();

// A new, empty, private (0700), uniquely named folder in the system temporary folder.
std::filesystem::path create_temp_dir();

struct TemporaryFileOptions {
  std::string prefix = "tmp";
  std::string suffix;
  std::optional<std::filesystem::path> dir;  // none: the system temporary folder
};

// A uniquely named temporary file (0600), open with the given open(2) flags, removed (if possible)
// when this object goes away. Owned by one caller.
class NamedTemporaryFile {
 public:
  explicit NamedTemporaryFile(int flags = O_RDWR, const TemporaryFileOptions& options = {});
  NamedTemporaryFile(const NamedTemporaryFile&) = delete;
  NamedTemporaryFile& operator=(const NamedTemporaryFile&) = delete;
  ~NamedTemporaryFile();

  const std::filesystem::path& path() const { return path_; }
  FileStream& file() { return *file_; }

 private:
  std::filesystem::path path_;
  std::optional<FileStream> file_;
};

// Removes each file (not folder) of the folder whose name matches the shell wildcard pattern;
// failures are logged at DEBUG and skipped.
void remove_matching_files(const std::optional<std::filesystem::path>& folder_sys_path,
                           std::string_view file_name_pattern);

// Removes every entry of the folder; sub-folders go with their whole content (errors inside them
// ignored). Links are removed, never followed. An entry that cannot be removed is logged and
// skipped. A folder that cannot be listed throws std::filesystem::filesystem_error, or with
// `ignore_all_os_errors` logs a WARNING.
void delete_directory_content(const std::filesystem::path& sys_path, bool ignore_all_os_errors = false);

// Removes the file; a failure is logged at WARNING and swallowed.
void remove_file_if_possible(const std::filesystem::path& sys_path);

}  // namespace quarn
