/*
 * Tests the parser for the Linux mountinfo table and the lookups built on it. A table is parsed
 * into entries in file order, and a path is then matched to the mount that holds it. Where the
 * table does not list "/", as in a chroot, a separate function supplies an entry for it. The
 * table's location is a process-wide setting that a test can replace and must put back.
 */
#include "os/mount_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quarn::os {
namespace {

TEST(MountInfo, ParsesEscapesOptionalFieldsAndPicksTheVisibleMount) {
  // The lines have none, one or two optional fields before the lone "-", so the type and source
  // must be found from that separator and not by a fixed position. \040 is an octal escape for a
  // space. The last line has no newline.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw,nosuid - proc proc rw\n"
      "30 22 8:2 / /mnt/My\\040Disk rw shared:5 master:2 - xfs /dev/sdb1 rw\n"
      "malformed line without separator\n"
      "31 22 0:40 / /mnt rw - tmpfs tmpfs rw\n"
      "32 22 0:41 / /mnt rw - tmpfs second rw\n"
      "33 22 0:42 /sub /srv/bind rw - ext4 /dev/sda1 rw";
  std::vector<MountEntry> entries = parse_mount_table(table);
  // Seven lines give six entries: the malformed one is skipped without failing the rest.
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
  // The deepest mount point wins: /mnt/My Disk/a also lies below "/" and /mnt, but belongs to
  // /mnt/My Disk.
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
  // A relative path belongs to no mount, not even to "/".
  EXPECT_FALSE(find_enclosing_mount(entries, "relative/path"));
  EXPECT_EQ(find_mount_by_mount_point(entries, "/mnt")->source, "second");
  // This lookup wants the exact mount point; /mnt/x lies inside a mount but is not one.
  EXPECT_FALSE(find_mount_by_mount_point(entries, "/mnt/x"));
  EXPECT_EQ(fmt::format("{}", entries[1]), "/proc (proc from proc)");
}

TEST(MountInfo, TheRealTableListsTheRootOrTheRootStandsIn) {
  std::vector<MountEntry> entries = read_mount_table();
  EXPECT_FALSE(entries.empty());
  const std::optional<MountEntry> listed = find_mount_by_mount_point(entries, "/");
  const std::optional<MountEntry> stand_in = unlisted_root_mount(entries);
  EXPECT_NE(listed.has_value(), stand_in.has_value());  // a chroot's table lacks "/"
  EXPECT_THROW(read_mount_table("/nonexistent/mountinfo"), std::system_error);
}

TEST(MountInfo, WithoutTheRootInTheTableTheProcessRootStandsIn) {
  // A chroot's table: the mounts inside it, not its root folder.
  const std::vector<MountEntry> chroot = parse_mount_table("23 22 0:5 / /proc rw - proc proc rw\n"
                                                           "24 22 0:6 / /dev/pts rw - devpts devpts rw\n");
  EXPECT_FALSE(find_enclosing_mount(chroot, "/home/u/file"));
  const std::optional<MountEntry> root = unlisted_root_mount(chroot);
  ASSERT_TRUE(root);
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  EXPECT_EQ(root->mount_point, "/");
  EXPECT_EQ(root->device, st.st_dev);
  EXPECT_EQ(root->source, "rootfs");

  EXPECT_FALSE(unlisted_root_mount(parse_mount_table("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n")));

  EXPECT_EQ(file_system_type_name(0xEF53), "ext4");
  EXPECT_EQ(file_system_type_name(0x01021994), "tmpfs");
  // 0x9123683E is greater than 0x7FFFFFFF, so it turns negative where long has 32 bits. The lookup
  // must recognise it in that form too.
  EXPECT_EQ(file_system_type_name(static_cast<long>(0x9123683Eu)), "btrfs");
  // An unknown number gives an empty name rather than an error.
  EXPECT_EQ(file_system_type_name(0x12345678), "");
}

TEST(MountInfo, TheTableFileCanBeReplaced) {
  EXPECT_EQ(mount_table_file(), std::filesystem::path("/proc/self/mountinfo"));
  // The process id keeps test runs going on at the same time from sharing one file.
  const std::filesystem::path fake =
      std::filesystem::temp_directory_path() / ("quarn-mountinfo-" + std::to_string(::getpid()));
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // table is read.
  std::ofstream(fake) << "23 22 0:5 / /proc rw - proc proc rw\n";
  set_mount_table_file(fake);
  const std::vector<MountEntry> entries = read_mount_table();
  // The default is restored before the assertions, because a failing ASSERT returns at once and
  // would leave later tests reading the fake table.
  set_mount_table_file(std::nullopt);
  std::filesystem::remove(fake);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mount_point, "/proc");
  EXPECT_EQ(mount_table_file(), std::filesystem::path("/proc/self/mountinfo"));
}

}  // namespace
}  // namespace quarn::os
