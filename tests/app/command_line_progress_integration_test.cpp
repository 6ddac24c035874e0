// The command-line progress over a real controller and framework on the loopback service: the
// source built from the controller names the changes by their paths and directions, and the run
// ends in "Up to date" and an empty problem list.
#include "app/command_line_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/printed_lines.h"
#include "app/controller_fixture.h"
#include "app/sync_framework_controller.h"

namespace quarn {
namespace {

class CommandLineProgressIntegrationTest : public test_support::ControllerTest {
 protected:
  void TearDown() override {
    // The progress reads from the controller through its source, so it has to go before the base
    // class tears its parts down. It also prints into lines_, which is declared later and would
    // therefore be destroyed first if this reset were missing.
    progress_.reset();
    ControllerTest::TearDown();
  }

  std::unique_ptr<CommandLineProgress> progress_;
  test_support::PrintedLines lines_;
};

TEST_F(CommandLineProgressIntegrationTest, NamesTheChangesOfARunBothWaysAndEndsUpToDate) {
  SyncFrameworkController& controller = build_controller();
  CommandLineProgress::Options options;
  options.tick_interval = std::chrono::milliseconds(20);
  // The progress is built before the framework starts, so the first changes are already seen by
  // it.
  progress_ = std::make_unique<CommandLineProgress>(lines_.sink(), command_line_progress_source(controller), options);
  controller.set_file_system_state();
  controller.start_sync_framework();

  write("docs/a.txt", "hello");
  service->upload_file(alice, cloud_folder(""), "from-cloud.txt", "cloud");
  ASSERT_TRUE(wait_until_settled()) << describe();
  expect_converged();
  // A settled sync does not mean the lines are out, as they are printed on the progress's own
  // ticks; hence a wait for each.
  ASSERT_TRUE(lines_.wait_for("uploaded docs/a.txt"));
  ASSERT_TRUE(lines_.wait_for("created folder docs on Quarn"));
  ASSERT_TRUE(lines_.wait_for("downloaded from-cloud.txt"));
  ASSERT_TRUE(lines_.wait_for("Up to date"));
  // The folder goes before its file, and the run ends up to date.
  ASSERT_TRUE(quarn::testing::wait_until([&] { return lines_.all().back() == "Up to date"; }));
  const std::vector<std::string> printed = lines_.all();
  const auto position = [&](const std::string& line) { return std::find(printed.begin(), printed.end(), line); };
  // A missing line would give the end position, but the waits above have ensured that both are
  // there.
  EXPECT_LT(position("created folder docs on Quarn"), position("uploaded docs/a.txt"));
  EXPECT_EQ(std::count_if(printed.begin(), printed.end(), [](const std::string& line) { return line.starts_with("failed "); }),
            0);

  // Stopping first keeps a late tick from printing after the problem list, whose line is expected
  // last.
  progress_->stop();
  progress_->print_problems();
  EXPECT_EQ(lines_.all().back(), "No problems");
  controller.stop_sync_framework();
}

TEST_F(CommandLineProgressIntegrationTest, OneLargeFileCountsAsOneFileAndItsSizeWhileItUploads) {
  SyncFrameworkController& controller = build_controller();
  CommandLineProgress::Options options;
  options.tick_interval = std::chrono::milliseconds(5);
  progress_ = std::make_unique<CommandLineProgress>(lines_.sink(), command_line_progress_source(controller), options);
  controller.set_file_system_state();
  controller.start_sync_framework();

  // At 24 MiB the upload can span several 5 ms ticks, and the count must stay at one file on each
  // of them.
  write("big.bin", std::string(24 * 1024 * 1024, 'x'));
  ASSERT_TRUE(wait_until_settled()) << describe();
  ASSERT_TRUE(lines_.wait_for("uploaded big.bin"));
  ASSERT_TRUE(lines_.wait_for("Up to date"));
  for (const std::string& line : lines_.all()) {
    if (!line.starts_with("Uploads: ") || line.starts_with("Uploads: none")) continue;
    EXPECT_TRUE(line.starts_with("Uploads: 1 file, ")) << line;
  }
  progress_->stop();
  controller.stop_sync_framework();
}

}  // namespace
}  // namespace quarn
