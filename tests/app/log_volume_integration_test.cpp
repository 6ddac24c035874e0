// How much the command-line run writes to its log at the default level while it uploads and
// downloads: a synced file costs a line or two, so that a day of use stays within a few MB of log.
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

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(ClientProgramTest, AtTheDefaultLevelEachSyncedFileCostsAFewLinesOfLog) {
  constexpr int kFolders = 4;
  constexpr int kFilesPerFolder = 50;
  constexpr int kFiles = kFolders * kFilesPerFolder;
  // Lines per file: the upload's own line and room for one more; the run's fixed lines (start, the
  // folders, telemetry) are shared by all the files.
  constexpr std::size_t kLinesPerFile = 2;
  // A finished download may set off a walk of the sync folder, which logs its start.
  constexpr std::size_t kLinesPerDownloadedFile = 3;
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
      write_file(dir / fmt::format("file {}.txt", file),
                 fmt::format("content of file {} in folder {}\n", file, folder));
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
  const std::string after_uploads = read_file(log_);
  const std::size_t uploads_added = line_count(after_uploads) - before;
  EXPECT_LE(uploads_added, kFixedLines + kLinesPerFile * kFiles)
      << uploads_added << " lines for " << kFiles << " uploaded files; the log's end:\n"
      << after_uploads.substr(after_uploads.size() > 6000 ? after_uploads.size() - 6000 : 0);

  // The other way: files made on the service arrive in the sync folder.
  const local_service::Id folder =
      std::stoll(service_->create_folder(user_, 0, "from the service")["id"].get<std::string>());
  for (int file = 0; file < kFiles; ++file) {
    service_->upload_file(user_, folder, fmt::format("file {}.txt", file), fmt::format("downloaded {}\n", file));
  }
  auto all_downloaded = [&] {
    for (int file = kFiles - 1; file >= 0; --file) {
      if (!fs::exists(sync_folder() / "from the service" / fmt::format("file {}.txt", file))) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually_reading(cli, all_downloaded, std::chrono::seconds(240)));
  const std::string after_downloads = read_file(log_);
  const std::size_t downloads_added = line_count(after_downloads) - line_count(after_uploads);
  EXPECT_LE(downloads_added, kFixedLines + kLinesPerDownloadedFile * kFiles)
      << downloads_added << " lines for " << kFiles << " downloaded files; the log's end:\n"
      << after_downloads.substr(after_downloads.size() > 6000 ? after_downloads.size() - 6000 : 0);
  cli.send_signal(SIGTERM);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

}  // namespace
}  // namespace quarn
