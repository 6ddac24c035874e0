/*
 * Copies a 2 MiB file onto a really full 256 KiB tmpfs and checks that the storage space error is
 * raised and no partial copy stays. A forked child does the mounting and the copy, because its
 * namespaces must not affect the test process. It reports through its exit code, which the parent
 * turns into a pass, a failure or a skip.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/local_os_fs/native_fs_api.h"
#include "support/temp_dir.h"
#include "util/fs_errors.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Must differ from the child's result codes 0 to 4, or a skip would be taken for a result.
constexpr int kSkip = 77;

// Without O_CREAT it writes to existing files only. A short write counts as a failure, because the
// /proc id maps take their whole text in one write.
bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In this (child) process only: a private mount namespace (and a user namespace when not root)
// with a tmpfs of `size` mounted on `mount_point`.
bool mount_small_tmpfs(const std::string& mount_point, const std::string& size) {
  if (::unshare(CLONE_NEWNS) != 0) {
    // The ids are read before unshare, since in a new user namespace they show as the overflow id
    // until they are mapped.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The kernel takes a gid map from an unprivileged process only after setgroups is denied, so
    // this comes first. A map line such as "0 1000 1" makes outside id 1000 root inside, for one
    // id.
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  // Mounts may be shared with the parent namespace; making them private first keeps the tmpfs from
  // appearing outside the child.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

TEST(NativeFSAPIIntegrationTest, CopyFileOntoAFullTmpfsLeavesNoDestinationAndRaisesTheStorageSpaceError) {
  TempDir dir;
  auto source = dir.write("big.bin", std::string(2 << 20, 'b')).string();
  auto mount_point = (dir / "small-volume").string();
  fs::create_directory(mount_point);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit ends the child without running destructors, so the child's copy of dir is not
    // destroyed while the parent still uses the folder.
    if (!mount_small_tmpfs(mount_point, "256k")) ::_exit(kSkip);
    std::string destination = mount_point + "/copy.bin";
    int code = 1;
    try {
      NativeFSAPI().copy_file(source, destination);
      code = 2;  // copied 2 MiB into 256 KiB?
    } catch (const FSStorageSpaceError&) {
      // Looked up in the child, because the tmpfs is visible only in its mount namespace.
      code = ::access(destination.c_str(), F_OK) == 0 ? 3 : 0;
    } catch (...) {
      code = 4;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the copy claimed success; 3: a partial copy was left; 4: another error";
  EXPECT_EQ(fs::file_size(source), 2u << 20);
}

}  // namespace
}  // namespace quarn
