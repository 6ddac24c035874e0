// The mount table of this process (/proc/self/mountinfo): where each file system is mounted, its
// type and device, and which mount holds a given path.
//
// Free functions without shared state; any thread may call them. The table is read afresh on every
// call, so it follows mounts made while the program runs.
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

// Reads and parses a mountinfo file. Throws std::system_error when it cannot be read.
std::vector<MountEntry> read_mount_table(const std::filesystem::path& file = "/proc/self/mountinfo");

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
