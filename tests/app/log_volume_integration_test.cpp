// How much the command-line run writes to its log at the default level while it uploads: a synced
// file costs a line or two, so that a day of use stays within a few MB of log.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "app/client_program_fixture.h"
#include "support/run_program.h"

namespace quarn {
namespace {

using test_support::built_program_path;
using test_support::RunningProgram;
using namespace test_support::client_program;

std::size_t line_count(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(ClientProgramTest, AtTheDefaultLevelEachUploadedFileCostsAFewLinesOfLog) {
  constexpr int kFolders = 4;
  constexpr int kFilesPerFolder = 50;
  constexpr int kFiles = kFolders * kFilesPerFolder;
  // Lines per file: the upload's own line and room for one more; the run's fixed lines (start, the
  // folders, telemetry) are shared by all the files.
  constexpr std::size_t kLinesPerFile = 2;
  constexpr std::size_t kFixedLines = 150;

  RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-u", login_, "--password-stdin"}),
                     environment(), password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  ASSERT_TRUE(eventually_reading(cli, [&] { return service_->waiting_long_polls() > 0; }));
  const std::size_t before = line_count(read_file(log_));

  for (int folder = 0; folder < kFolders; ++folder) {
    const fs::path dir = sync_folder() / fmt::format("folder {}", folder);
    fs::create_directories(dir);
    for (int file = 0; file < kFilesPerFolder; ++file) {
      write_file(dir / fmt::format("file {}.txt", file), fmt::format("content of file {} in folder {}\n", file, folder));
    }
  }
  auto all_uploaded = [&] {
    for (int folder = 0; folder < kFolders; ++folder) {
      if (!service_->find(user_, fmt::format("folder {}/file {}.txt", folder, kFilesPerFolder - 1))) return false;
    }
    for (int folder = 0; folder < kFolders; ++folder) {
      for (int file = 0; file < kFilesPerFolder; ++file) {
        if (!service_->find(user_, fmt::format("folder {}/file {}.txt", folder, file))) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(eventually_reading(cli, all_uploaded, std::chrono::seconds(240)));
  cli.send_signal(SIGTERM);
  EXPECT_EQ(cli.wait().exit_code, 0);

  const std::string log = read_file(log_);
  const std::size_t added = line_count(log) - before;
  EXPECT_LE(added, kFixedLines + kLinesPerFile * kFiles)
      << added << " lines for " << kFiles << " files; the log's end:\n"
      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

}  // namespace
}  // namespace quarn
