// The mount table of this process (/proc/self/mountinfo): where each file system is mounted, its
// type and device, and which mount holds a given path.
//
// The table lists mounts relative to the process's root. In a chroot the root folder itself is
// usually no mount of its own and "/" is missing from the table; `unlisted_root_mount` stands in
// for it then, so that every path still has an enclosing mount.
//
// Free functions; any thread may call them. The table is read afresh on every call, so it follows
// mounts made while the program runs. The only shared state is the path of the table file, which
// tests may replace (`set_mount_table_file`); it has its own mutex.
#pragma once

#include <fmt/format.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::os {

// One line of the mount table.
struct MountEntry {
  int mount_id = 0;
  int parent_id = 0;
  dev_t device = 0;         // st_dev of every file inside the mount
  std::string root;         // the folder of the file system that is mounted here
  std::string mount_point;  // absolute path, escapes (\040 and so on) decoded
  std::string fs_type;      // "ext4", "tmpfs", "proc", "fuse.sshfs", ...
  std::string source;       // the device or the source the file system came from

  bool operator==(const MountEntry&) const = default;
};

// "/tmp (tmpfs from tmpfs)": a short text for log lines.
std::string to_string(const MountEntry& entry);

// Parses the text of a mountinfo file; malformed lines are skipped.
std::vector<MountEntry> parse_mount_table(std::string_view text);

// The mountinfo file that `read_mount_table()` reads: "/proc/self/mountinfo", unless
// `set_mount_table_file` named another (tests fake the table of a chroot this way). No value
// restores the real one.
std::filesystem::path mount_table_file();
void set_mount_table_file(std::optional<std::filesystem::path> file);

// Reads and parses a mountinfo file (without an argument: `mount_table_file()`). Throws
// std::system_error when it cannot be read.
std::vector<MountEntry> read_mount_table();
std::vector<MountEntry> read_mount_table(const std::filesystem::path& file);

// When the table has no entry for "/": an entry for the process's root folder, with its device from
// stat("/") and its type from statfs("/") (empty when this program does not know the type's
// number), source "rootfs" and mount ids 0. No value when the table lists "/" or "/" cannot be
// examined.
std::optional<MountEntry> unlisted_root_mount(const std::vector<MountEntry>& table);

// The name of a file system type by its statfs number ("ext4", "tmpfs", "btrfs", ...); empty for a
// number this program does not know.
std::string file_system_type_name(long statfs_type);

// The mount that holds an absolute, resolved path: the entry with the longest mount point that is
// the path or one of its ancestors; among entries with the same mount point the one listed last
// (mounted last, so the one that is visible). None when no entry holds the path.
std::optional<MountEntry> find_enclosing_mount(const std::vector<MountEntry>& table, std::string_view resolved_path);

// The mount entries whose mount point equals `mount_point` exactly; the visible one (listed last)
// or none.
std::optional<MountEntry> find_mount_by_mount_point(const std::vector<MountEntry>& table,
                                                    std::string_view mount_point);

}  // namespace quarn::os

template <>
struct fmt::formatter<quarn::os::MountEntry> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::os::MountEntry& entry, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn::os::to_string(entry), ctx);
  }
};
