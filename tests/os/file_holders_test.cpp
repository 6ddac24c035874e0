/*
 * Checks the search for processes that have a given file open, using a real forked child as the
 * holder. The child opens the file and reports through a pipe, so the scan starts only once the
 * descriptor exists. The scan result carries the holders it found and a flag telling whether it
 * got to the end.
 */
#include "os/file_holders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "os/os_error.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using quarn::test_support::TempDir;

// A child process that opens the file and waits to be killed.
class HoldingChild {
 public:
  explicit HoldingChild(const std::string& path) {
    // The pipe orders the two processes: the parent's read returns when the child has tried its
    // open, or at end of file if the child died first. In the latter case ok stays 0 and opened()
    // is false.
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::open(path.c_str(), O_RDONLY);
      char ok = fd >= 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    opened_ = ok == '1';
  }
  ~HoldingChild() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process the user may
    // signal. The waitpid reaps the child, so no zombie is left for later scans.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;
  pid_t pid() const { return pid_; }
  bool opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  bool opened_ = false;
};

TEST(FileHolders, FindsAChildHoldingTheFileEvenAfterARename) {
  TempDir dir;
  auto file = dir.write("held.txt", "x");
  auto other = dir.write("other.txt", "y");
  HoldingChild child(file.string());
  ASSERT_TRUE(child.opened());

  auto renamed = dir / "renamed.txt";
  // A rename keeps the inode, so the child's descriptor still refers to the file now called
  // renamed.txt.
  std::filesystem::rename(file, renamed);
  auto scan = find_file_holders(renamed.string());
  EXPECT_TRUE(scan.complete);
  auto it = std::find_if(scan.holders.begin(), scan.holders.end(),
                         [&](const FileHolder& holder) { return holder.pid == child.pid(); });
  ASSERT_NE(it, scan.holders.end());
  EXPECT_GE(it->fd, 0);
  EXPECT_FALSE(it->command.empty());

  auto none = find_file_holders(other.string());
  EXPECT_TRUE(std::none_of(none.holders.begin(), none.holders.end(),
                           [&](const FileHolder& holder) { return holder.pid == child.pid(); }));
}

TEST(FileHolders, ExpiredDeadlineStopsTheScanAndAMissingFileRaises) {
  TempDir dir;
  auto file = dir.write("f", "x");
  // A limit of zero is used up at once: the scan reports itself incomplete instead of throwing,
  // unlike the missing file below.
  auto scan = find_file_holders(file.string(), std::chrono::milliseconds(0));
  EXPECT_FALSE(scan.complete);
  EXPECT_THROW(find_file_holders((dir / "missing").string()), OSError);
}

}  // namespace
}  // namespace quarn::os
