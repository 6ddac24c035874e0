/*
 * Parses the kernel's mount table into `MountEntry` values and answers path lookups on the result.
 * Text goes from the file through `parse_mount_table`, which handles one line at a time, into a
 * vector in file order; the lookups rely on that order to choose the visible one of several
 * stacked mounts. The lookups work on a table the caller passes in and return copies, so one
 * reading can serve several queries. Only the choice of table file is shared between threads,
 * under a mutex.
 */
#include "os/mount_info.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

namespace quarn::os {

namespace {

// Mount tables escape blank, tab, line feed and backslash as a backslash and three octal digits.
std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, the blank.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// Runs of blanks count as one separator, so no field is empty. The views point into `line` and are
// valid only as long as its text.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
  // The whole text must be used up: "12" passes, while "12x" and an empty text fail.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::optional<MountEntry> parse_line(std::string_view line) {
  // 36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
  std::vector<std::string_view> fields = split_blanks(line);
  std::size_t separator = 0;
  // Six fixed fields come first, then any number of optional ones up to a lone "-". Starting at 6
  // keeps a "-" in a fixed field from ending the search, and lets 0 mean that none was found. In
  // the sample line above the separator is field 7, the type field 8 and the source field 9.
  for (std::size_t i = 6; i < fields.size(); ++i) {
    if (fields[i] == "-") {
      separator = i;
      break;
    }
  }
  // This also guarantees that fields 0 to 5 and the two after the separator exist, so the indexing
  // below stays in range.
  if (separator == 0 || separator + 2 >= fields.size()) return std::nullopt;
  MountEntry entry;
  std::string_view dev = fields[2];
  std::size_t colon = dev.find(':');
  unsigned major_number = 0;
  unsigned minor_number = 0;
  if (colon == std::string_view::npos || !parse_number(fields[0], entry.mount_id) ||
      !parse_number(fields[1], entry.parent_id) || !parse_number(dev.substr(0, colon), major_number) ||
      !parse_number(dev.substr(colon + 1), minor_number)) {
    return std::nullopt;
  }
  // Packed the way `st_dev` is, so that the two can be compared directly.
  entry.device = makedev(major_number, minor_number);
  entry.root = decode_octal_escapes(fields[3]);
  entry.mount_point = decode_octal_escapes(fields[4]);
  entry.fs_type = decode_octal_escapes(fields[separator + 1]);
  entry.source = decode_octal_escapes(fields[separator + 2]);
  return entry;
}

constexpr const char* kProcessMountTable = "/proc/self/mountinfo";

std::mutex g_table_file_mutex;
std::optional<std::filesystem::path> g_table_file;  // guarded by g_table_file_mutex; none: the real table

// A plain prefix test is not enough: "/mnt" holds "/mnt" and "/mnt/a" but not "/mnt2", so the
// character after the prefix must be a slash. "/" needs its own case because it already ends in
// that slash.
bool is_path_within(std::string_view path, std::string_view mount_point) {
  if (mount_point == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mount_point.size()) != mount_point) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

}  // namespace

std::string to_string(const MountEntry& entry) {
  return entry.mount_point + " (" + entry.fs_type + " from " + entry.source + ")";
}

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> table;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // A last line without a line feed is parsed as well; a blank line has too few fields and is
    // skipped.
    if (auto entry = parse_line(text.substr(pos, end - pos))) table.push_back(std::move(*entry));
    pos = end + 1;
  }
  return table;
}

// Returns a copy made under the lock, so the caller can go on using the path while another thread
// replaces it.
std::filesystem::path mount_table_file() {
  std::lock_guard lock(g_table_file_mutex);
  return g_table_file.value_or(kProcessMountTable);
}

void set_mount_table_file(std::optional<std::filesystem::path> file) {
  std::lock_guard lock(g_table_file_mutex);
  g_table_file = std::move(file);
}

std::vector<MountEntry> read_mount_table() { return read_mount_table(mount_table_file()); }

std::vector<MountEntry> read_mount_table(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return parse_mount_table(text.str());
}

std::optional<MountEntry> find_enclosing_mount(const std::vector<MountEntry>& table, std::string_view resolved_path) {
  const MountEntry* best = nullptr;
  for (const MountEntry& entry : table) {
    if (!is_path_within(resolved_path, entry.mount_point)) continue;
    // `>=` rather than `>` lets a later entry win a tie. With "/", "/mnt" and a second "/mnt" in
    // the table, "/mnt/a" gets the second "/mnt", which covers the first.
    if (best == nullptr || entry.mount_point.size() >= best->mount_point.size()) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<MountEntry> find_mount_by_mount_point(const std::vector<MountEntry>& table,
                                                    std::string_view mount_point) {
  const MountEntry* found = nullptr;
  for (const MountEntry& entry : table) {
    // No early exit: the last match must win.
    if (entry.mount_point == mount_point) found = &entry;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::string file_system_type_name(long statfs_type) {
  // The numbers of <linux/magic.h>, and of zfs, which is built outside the kernel tree.
  static constexpr std::pair<unsigned long, const char*> kTypes[] = {
      {0xEF53, "ext4"},          {0x01021994, "tmpfs"},      {0x9123683E, "btrfs"},     {0x58465342, "xfs"},
      {0x794C7630, "overlay"},   {0x2FC12FC1, "zfs"},        {0xF2F52010, "f2fs"},      {0x6969, "nfs"},
      {0x65735546, "fuse"},      {0xFF534D42, "cifs"},       {0xFE534D42, "smb2"},      {0x4D44, "vfat"},
      {0x2011BAB0, "exfat"},     {0x5346544E, "ntfs"},       {0x73717368, "squashfs"},  {0x858458F6, "ramfs"},
      {0x9FA0, "proc"},          {0x62656572, "sysfs"},      {0x1CD1, "devpts"},
  };
  // A 32-bit number with its top bit set can arrive sign-extended in a 64-bit `long`: 0x9123683E
  // as 0xFFFFFFFF9123683E. The mask brings it back to the value in the table.
  const auto type = static_cast<unsigned long>(statfs_type) & 0xFFFFFFFFul;
  for (const auto& [number, name] : kTypes) {
    if (number == type) return name;
  }
  return {};
}

std::optional<MountEntry> unlisted_root_mount(const std::vector<MountEntry>& table) {
  if (find_mount_by_mount_point(table, "/")) return std::nullopt;
  struct stat root {};
  if (::stat("/", &root) != 0) return std::nullopt;
  MountEntry entry;
  entry.device = root.st_dev;
  entry.root = "/";
  entry.mount_point = "/";
  entry.source = "rootfs";
  struct statfs fs {};
  // A failing `statfs` only leaves the type empty; the entry is still returned, since its device
  // is already known.
  if (::statfs("/", &fs) == 0) entry.fs_type = file_system_type_name(static_cast<long>(fs.f_type));
  return entry;
}

}  // namespace quarn::os
