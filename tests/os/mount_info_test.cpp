#include "os/mount_info.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace quarn::os {
namespace {

TEST(MountInfo, ParsesEscapesOptionalFieldsAndPicksTheVisibleMount) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw,nosuid - proc proc rw\n"
      "30 22 8:2 / /mnt/My\\040Disk rw shared:5 master:2 - xfs /dev/sdb1 rw\n"
      "malformed line without separator\n"
      "31 22 0:40 / /mnt rw - tmpfs tmpfs rw\n"
      "32 22 0:41 / /mnt rw - tmpfs second rw\n"
      "33 22 0:42 /sub /srv/bind rw - ext4 /dev/sda1 rw";
  std::vector<MountEntry> entries = parse_mount_table(table);
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2].mount_point, "/mnt/My Disk");
  EXPECT_EQ(entries[2].fs_type, "xfs");
  EXPECT_EQ(entries[2].device, makedev(8, 2));
  EXPECT_EQ(entries[5].root, "/sub");

  struct Case {
    std::string path;
    std::string mount_point;
    std::string source;
  };
  for (const Case& c : std::vector<Case>{{"/", "/", "/dev/sda1"},
                                         {"/home/u/file", "/", "/dev/sda1"},
                                         {"/proc", "/proc", "proc"},
                                         {"/procfs", "/", "/dev/sda1"},  // a text prefix is not a folder prefix
                                         {"/mnt/My Disk/a", "/mnt/My Disk", "/dev/sdb1"},
                                         {"/mnt/x", "/mnt", "second"}}) {  // mounted over: the last one
    std::optional<MountEntry> mount = find_enclosing_mount(entries, c.path);
    ASSERT_TRUE(mount) << c.path;
    EXPECT_EQ(mount->mount_point, c.mount_point) << c.path;
    EXPECT_EQ(mount->source, c.source) << c.path;
  }
  EXPECT_FALSE(find_enclosing_mount(entries, "relative/path"));
  EXPECT_EQ(find_mount_by_mount_point(entries, "/mnt")->source, "second");
  EXPECT_FALSE(find_mount_by_mount_point(entries, "/mnt/x"));
  EXPECT_EQ(fmt::format("{}", entries[1]), "/proc (proc from proc)");
}

TEST(MountInfo, TheRealTableHasARoot) {
  std::vector<MountEntry> entries = read_mount_table();
  EXPECT_TRUE(find_mount_by_mount_point(entries, "/"));
  EXPECT_THROW(read_mount_table("/nonexistent/mountinfo"), std::system_error);
}

}  // namespace
}  // namespace quarn::os
