// The engine killed with SIGKILL in the middle of many uploads, then started again on the same sync
// folder and databases: nothing is duplicated on the service, nothing synced is downloaded, and the
// last-sync store agrees with both trees.
#include "sync/framework/sync_framework.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/thread_test_utils.h"
#include "sync/framework/framework_fixture.h"

extern char** environ;

namespace quarn {
namespace {

using quarn::testing::wait_until;
using test_support::FrameworkOptions;
using test_support::FrameworkTest;

constexpr const char* kChildVariable = "QUARN_FRAMEWORK_CHILD";
constexpr int kFiles = 1000;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The child's side: the engine over the folders the parent names, against the parent's service; it
// runs until it is killed. Run only as the parent's child (the variable names the folder).
class SyncFrameworkChild : public FrameworkTest {
 protected:
  void SetUp() override {}
  void TearDown() override {}
};

TEST_F(SyncFrameworkChild, RunsUntilKilled) {
  const char* folder = std::getenv(kChildVariable);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of AKilledEngineResumesWithoutDuplicates";
  const std::filesystem::path shared(folder);
  const auto read_value = [&](const char* name) { return file_text(shared / name); };
  // The parent's data folder, where the databases are.
  ::setenv("XDG_DATA_HOME", read_value("xdg_data_home").c_str(), 1);
  std::vector<std::unique_ptr<ScopedConfigurationOverride>> addresses;
  addresses.push_back(std::make_unique<ScopedConfigurationOverride>("api.url", ConfigValue(read_value("api_url"))));
  addresses.push_back(std::make_unique<ScopedConfigurationOverride>("api.upload_url", ConfigValue(read_value("upload_url"))));
  addresses.push_back(std::make_unique<ScopedConfigurationOverride>("api.ping_url", ConfigValue(read_value("base_url") + "ping")));
  ca_file = shared / "ca.pem";
  token = read_value("token");
  alice = std::stoll(read_value("alice"));
  root_ = read_value("root");
  root_inode_ = std::stoll(read_value("inode"));
  prepare_application_state();
  build_framework(FrameworkOptions{.upload_executors = 7});
  start();
  for (;;) ::pause();
}

class SyncFrameworkCrashTest : public FrameworkTest {};

TEST_F(SyncFrameworkCrashTest, AKilledEngineResumesWithoutDuplicates) {
  for (int i = 0; i < kFiles; ++i) write(fmt::format("bulk/{:02}/file-{:04}.txt", i % 20, i), fmt::format("content {}", i));
  const std::filesystem::path shared = dir.path() / "child";
  std::filesystem::create_directories(shared);
  const auto put = [&](const char* name, const std::string& text) { std::ofstream(shared / name) << text; };
  service->write_ca_file(shared / "ca.pem");
  put("token", token);
  put("api_url", service->api_url());
  put("upload_url", service->upload_url());
  put("base_url", service->base_url());
  put("alice", std::to_string(alice));
  put("root", root_.string());
  put("xdg_data_home", std::getenv("XDG_DATA_HOME"));
  put("inode", std::to_string(root_inode_));

  // The child opens the databases itself (the data folder's sync.db is held exclusively).
  test_support::close_all_db_families();

  std::vector<std::string> texts;
  for (char** entry = environ; *entry != nullptr; ++entry) texts.emplace_back(*entry);
  texts.push_back(std::string(kChildVariable) + "=" + shared.string());
  std::vector<char*> environment;
  for (auto& text : texts) environment.push_back(text.data());
  environment.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=SyncFrameworkChild.RunsUntilKilled";
  char* arguments[] = {program.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, arguments, environment.data()), 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  const bool some_uploaded = wait_until([&] { return uploads() >= kFiles / 4; }, std::chrono::seconds(240));
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  siginfo_t info{};
  ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  ::close(pidfd);
  ASSERT_TRUE(some_uploaded) << uploads();
  ASSERT_EQ(info.si_code, CLD_KILLED);
  ASSERT_LT(uploads(), static_cast<std::size_t>(kFiles)) << "the child was killed before it had uploaded everything";

  // The restart, on the same folder and databases.
  service->clear_requests();
  build_framework(FrameworkOptions{.upload_executors = 7});
  start();
  ASSERT_TRUE(wait_until_settled(std::chrono::seconds(300))) << describe();
  EXPECT_EQ(content_downloads(), 0u) << "nothing synced is downloaded";
  expect_converged();
  EXPECT_EQ(cloud_tree().size(), static_cast<std::size_t>(kFiles + 21)) << "no duplicate on the service";
}

}  // namespace
}  // namespace quarn
