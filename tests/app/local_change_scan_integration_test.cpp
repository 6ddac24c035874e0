// The command-line run against the loopback service: local changes and downloads have the local
// scanner look again at the folders they touched, not walk the whole sync folder each time, and
// every change still reaches the other side.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/client_program_fixture.h"
#include "support/run_program.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::built_program_path;
using test_support::RunningProgram;
using namespace test_support::client_program;

constexpr std::string_view kFullWalk = "Full scan is beginning";

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST_F(ClientProgramTest, LocalChangesAndDownloadsRescanTheirFoldersWithoutWalkingTheWholeTree) {
  RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-v", "-u", login_, "--password-stdin"}),
                     environment(), password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  // A tree the walks of the whole folder would have to read every time.
  for (int folder = 0; folder < 5; ++folder) {
    fs::create_directories(sync_folder() / fmt::format("tree-{}", folder));
    for (int file = 0; file < 5; ++file) {
      write_file(sync_folder() / fmt::format("tree-{}/f-{}.txt", folder, file), "seed");
    }
  }
  ASSERT_TRUE(eventually([&] { return service_->find(user_, "tree-4/f-4.txt").has_value(); })) << cli.err();
  const local_service::Id tree = *service_->find(user_, "tree-2");
  const std::size_t walks_before = count_of(read_file(log_), kFullWalk);
  ASSERT_GE(walks_before, 1U) << "the start walks the whole folder";

  const struct {
    std::string made_here;  // a local change, seen on the service
    std::string made_there;  // a download, seen here
  } steps[] = {{"tree-0/new-a.txt", "down-a.txt"},
               {"new-b.txt", "down-b.txt"},
               {"tree-3/new-c.txt", "down-c.txt"},
               {"tree-1/new-d.txt", "down-d.txt"}};
  for (const auto& step : steps) {
    write_file(sync_folder() / step.made_here, "made here");
    EXPECT_TRUE(eventually([&] { return service_->find(user_, step.made_here).has_value(); })) << step.made_here;
    service_->upload_file(user_, tree, step.made_there, "made there");
    EXPECT_TRUE(eventually([&] { return read_file(sync_folder() / "tree-2" / step.made_there) == "made there"; }))
        << step.made_there;
  }
  // A rename and a delete too.
  fs::rename(sync_folder() / "tree-0/f-0.txt", sync_folder() / "tree-0/renamed.txt");
  EXPECT_TRUE(eventually([&] { return service_->find(user_, "tree-0/renamed.txt").has_value(); }));
  fs::remove(sync_folder() / "tree-4/f-1.txt");
  EXPECT_TRUE(eventually([&] { return !service_->find(user_, "tree-4/f-1.txt").has_value(); }));

  const std::string log = read_file(log_);
  EXPECT_EQ(count_of(log, kFullWalk), walks_before) << "no change walked the whole folder again";
  EXPECT_GE(count_of(log, "folders again"), std::size(steps)) << "the changed folders were scanned again";
  cli.send_signal(SIGTERM);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

}  // namespace
}  // namespace quarn
