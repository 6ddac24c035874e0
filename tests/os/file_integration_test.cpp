/*
 * Tests the first-byte lock between two real processes. A forked child tries to take the lock,
 * answers 'y' or 'n' through one pipe, and stays alive until the parent closes the other. Each
 * side opens the path for itself, so the two compete through separate open files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "os/file.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using test_support::TempDir;

// A child process that takes the lock on `path`, says so through a pipe and holds it until the
// parent closes the other pipe.
class LockingChild {
 public:
  explicit LockingChild(const std::string& path) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child closes its copy of release[1] because its last read ends only when no write end is
    // left open. With that copy open it would wait for itself for ever, and end() would hang in
    // waitpid.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      char answer = fd >= 0 && lock_first_byte(fd) ? 'y' : 'n';
      [[maybe_unused]] auto written = ::write(ready[1], &answer, 1);
      char ignored;
      [[maybe_unused]] auto read = ::read(release[0], &ignored, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char answer = 'n';
    // A child that dies before answering gives end of file, which counts as not locked.
    if (::read(ready[0], &answer, 1) != 1) answer = 'n';
    ::close(ready[0]);
    locked_ = answer == 'y';
  }
  ~LockingChild() { end(); }

  bool locked() const { return locked_; }
  // Closing the pipe lets the child exit, and waiting for it guarantees that its descriptors, and
  // so its lock, are gone on return. Resetting pid_ makes a second call, such as the destructor's
  // after an explicit end(), do nothing.
  void end() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

TEST(LockFirstByteIntegrationTest, AnotherProcessHoldingTheLockGivesFalseUntilItEnds) {
  TempDir dir;
  auto path = dir.write("instance.lock", "").string();
  LockingChild child(path);
  ASSERT_TRUE(child.locked());

  File file = open_file(path, O_RDWR);
  EXPECT_FALSE(lock_first_byte(file.fd()));
  child.end();
  EXPECT_TRUE(lock_first_byte(file.fd()));
}

TEST(LockFirstByteIntegrationTest, AChildCannotTakeALockThisProcessHolds) {
  TempDir dir;
  auto path = dir.write("instance.lock", "").string();
  File file = open_file(path, O_RDWR);
  ASSERT_TRUE(lock_first_byte(file.fd()));
  // The fork also copies the descriptor that holds the lock, but the child locks through its own
  // open of the path, so it conflicts.
  LockingChild child(path);
  EXPECT_FALSE(child.locked());
}

}  // namespace
}  // namespace quarn::os
