// The single-instance lock against real second processes.
//
// The other process is this test program itself, started again with QUARN_LOCK_TEST_CHILD set to
// "<mode>|<answer file>": it asks for the lock, writes its answer ("1" or "0") to the answer file
// and then, in mode "hold", waits to be killed, or in mode "exit", ends in an orderly way, before
// any test would run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/local_fs_test_support.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "platform/application_lock.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quarn {
namespace {

namespace fs = std::filesystem;
constexpr const char* kChildVariable = "QUARN_LOCK_TEST_CHILD";

// Splits the request at its first bar, so the answer file's path may itself contain bars. It never
// returns, which keeps the child from going on to the tests.
[[noreturn]] void run_child(const std::string& request) {
  const auto bar = request.find('|');
  const std::string mode = request.substr(0, bar);
  const std::string answer_file = request.substr(bar + 1);
  const bool locked = get_application_file_lock();
  {
    // The parent waits for the answer file to exist and then reads it at once. Writing under
    // another name, closing the stream at the end of this block and only then renaming means it
    // can never see an empty or half-written answer.
    std::ofstream(answer_file + ".tmp") << (locked ? "1" : "0");
  }
  fs::rename(answer_file + ".tmp", answer_file);
  if (mode == "hold") {
    // pause returns after a handled signal, so it is repeated until the process is killed.
    for (;;) ::pause();
  }
  std::exit(0);  // an orderly exit: the lock file goes
}

// Initialised before main runs, so a child is diverted before the test framework starts. In the
// parent the variable is unset and this is merely false.
[[maybe_unused]] const bool kIsChild = [] {
  if (const char* request = std::getenv(kChildVariable)) run_child(request);
  return false;
}();

// A child process, reached through a pidfd; killed and reaped when the object goes away.
class Child {
 public:
  // Starts the child with a copy of the current environment plus the request, so it inherits the
  // data folder set by the fixture while the parent's own environment stays unchanged.
  Child(const std::string& mode, const std::string& answer_file) {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) texts.emplace_back(*entry);
    texts.push_back(std::string(kChildVariable) + "=" + mode + "|" + answer_file);
    std::vector<char*> environment;
    // Pointers are taken only once all the texts are in place, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto& text : texts) environment.push_back(text.data());
    environment.push_back(nullptr);
    // This link names the running executable, so the child is the same program wherever it was
    // built.
    std::string program = "/proc/self/exe";
    char* arguments[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, arguments, environment.data()) != 0) pid_ = -1;
    // A pidfd keeps referring to this very process, so a later signal cannot reach another one
    // that was given the same number.
    if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  // The order matters: waiting before the kill would hang on a child in mode "hold", and both
  // steps need the descriptor still open. After an earlier wait the two calls do nothing.
  ~Child() {
    kill();
    wait();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 && pidfd_ >= 0; }
  void kill() {
    if (pidfd_ >= 0 && !reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  }
  // The wait status.
  int wait() {
    // A child can be reaped only once, so later calls return the stored status; it is -1 if the
    // child never started.
    if (reaped_ || pid_ <= 0) return status_;
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED);
    reaped_ = true;
    // Follows the shell's convention: an exit code is returned as it is, and a signal is added to
    // 128, so SIGKILL, number 9, gives 137.
    status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The child's answer, waiting for it generously.
std::string answer_of(const fs::path& answer_file) {
  // The steady clock keeps the limit of 60 seconds unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(answer_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return test_support::file_contents(answer_file);
}

// The members depend on their order: the folder comes first, since the variable and the lock path
// are built from it. The destructor's body runs before any member goes, so the lock is released
// while XDG_DATA_HOME still points into the temporary folder.
class ApplicationLockTest : public ::testing::Test {
 protected:
  ApplicationLockTest() { fs::create_directories(lock_file_.parent_path()); }
  ~ApplicationLockTest() override { release_application_file_lock(); }

  test_support::TempDir dir_;
  test_support::ScopedEnvironmentVariable data_home_{"XDG_DATA_HOME", (dir_ / "data").string()};
  fs::path lock_file_ = dir_ / "data" / "Quarn Sync" / ".Quarn Sync running";
};

TEST_F(ApplicationLockTest, ASecondProcessIsRefusedUntilTheFirstIsKilled) {
  ASSERT_EQ(get_application_lock_file_sys_path(), lock_file_.string());
  Child holder("hold", (dir_ / "answer").string());
  ASSERT_TRUE(holder.started());
  // Waiting for the answer also orders the two processes: from here on the holder has the lock and
  // is paused.
  ASSERT_EQ(answer_of(dir_ / "answer"), "1") << "the first process takes the lock";

  struct stat status {};
  ASSERT_EQ(::lstat(lock_file_.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  EXPECT_FALSE(get_application_file_lock()) << "held by the first process";
  Child second("exit", (dir_ / "second").string());
  EXPECT_EQ(answer_of(dir_ / "second"), "0");
  EXPECT_EQ(second.wait(), 0);

  holder.kill();
  // The wait makes sure the holder is gone, and its descriptors with it, before the lock is asked
  // for again.
  EXPECT_EQ(holder.wait(), 128 + SIGKILL);
  EXPECT_TRUE(get_application_file_lock()) << "a killed holder leaves the file, but not the lock";
  EXPECT_TRUE(get_application_file_lock()) << "asking again while holding it";

  release_application_file_lock();
  EXPECT_FALSE(fs::exists(lock_file_));
}

TEST_F(ApplicationLockTest, AnOrderlyExitRemovesTheFileAndFreesTheLock) {
  Child first("exit", (dir_ / "answer").string());
  ASSERT_TRUE(first.started());
  EXPECT_EQ(answer_of(dir_ / "answer"), "1");
  // The file's absence can be checked only after the child has ended, since its answer is written
  // before it exits.
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(fs::exists(lock_file_));
  EXPECT_TRUE(get_application_file_lock());
  EXPECT_TRUE(fs::exists(lock_file_));
}

TEST_F(ApplicationLockTest, ALinkAtTheLockPathIsNeverFollowed) {
  // The refusal must leave both ends alone: the target keeps its content and the link is not
  // replaced by a lock file.
  const fs::path target = dir_.write("target", "precious");
  fs::create_symlink(target, lock_file_);
  EXPECT_FALSE(get_application_file_lock());
  EXPECT_EQ(test_support::file_contents(target), "precious");
  EXPECT_TRUE(fs::is_symlink(lock_file_));
}

TEST_F(ApplicationLockTest, TheApplicationDataFolderHoldsItWhateverTheSessionsRuntimeFolder) {
  fs::create_directory(dir_ / "runtime");
  fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(), std::optional<std::string>("/tmp"), std::optional<std::string>((dir_ / "runtime").string())}) {
    test_support::ScopedEnvironmentVariable runtime_dir("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(get_application_lock_file_sys_path(), lock_file_.string()) << runtime.value_or("(unset)");
  }
}

TEST_F(ApplicationLockTest, AProcessWithoutARuntimeFolderMeetsTheLockOfOneWithIt) {
  fs::create_directory(dir_ / "runtime");
  fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  // Optional, so that the child can be started inside the block where the runtime folder is set
  // and still outlive it.
  std::optional<Child> holder;
  {
    test_support::ScopedEnvironmentVariable runtime_dir("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    holder.emplace("hold", (dir_ / "answer").string());
  }
  ASSERT_TRUE(holder->started());
  ASSERT_EQ(answer_of(dir_ / "answer"), "1");
  // Unset for this process and for the second child, which inherits it, so both are refused by a
  // lock taken under a different setting.
  test_support::ScopedEnvironmentVariable no_runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
  Child second("exit", (dir_ / "second").string());
  EXPECT_EQ(answer_of(dir_ / "second"), "0");
  EXPECT_FALSE(get_application_file_lock());
}

}  // namespace
}  // namespace quarn
