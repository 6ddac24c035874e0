// For tests: a small file system of its own (tmpfs, 1536 KiB unless asked otherwise) mounted on a
// fresh folder for the life of the object, to run code against a disk that fills up. Mounting needs
// root (CAP_SYS_ADMIN); where it is not permitted, `mounted()` is false and the test skips
// (QUARN_SKIP_UNLESS_TMPFS). Unmounted and removed at the end.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace quarn::test_support {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& size = "1536k") : mount_point_(folder_ / "fs") {
    std::filesystem::create_directory(mount_point_);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else if (errno != EPERM && errno != EACCES) {
      throw std::system_error(errno, std::generic_category(), "cannot mount a tmpfs on " + mount_point_.string());
    }
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return mount_point_; }
  std::filesystem::path operator/(const std::string& name) const { return mount_point_ / name; }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(mount_point_.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "statvfs");
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Writes the file "filler" until no more than `leave` bytes stay free; `release_filler` gives the
  // space back.
  void fill_leaving(std::uint64_t leave) {
    const int fd = ::open((mount_point_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the filler");
    const std::string block(4096, '\0');
    while (free_bytes() > leave + block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    ::close(fd);
  }
  void release_filler() { std::filesystem::remove(mount_point_ / "filler"); }

 private:
  TempDir folder_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
};

}  // namespace quarn::test_support

// Skips the test where a tmpfs cannot be mounted (not root).
#define QUARN_SKIP_UNLESS_TMPFS(tmpfs) \
  if (!(tmpfs).mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here"
