// The drive mode as a user runs it: the command-line client with SYNC_MODE=QUARN_DESKTOP launches
// the fake drive process (tools/fake_drive) as its drive and syncs it with the loopback service
// over HTTPS (the fake drive keeps its files in an ordinary folder, whose birth times it cannot
// report in its whole seconds: the files' ids go without them). A file made on the drive reaches the service, an edit on the service reaches the
// drive, and after a kill -9 of the client the next run replays nothing stale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/client_program_fixture.h"
#include "local_service/local_service.h"
#include "local_service/service_state.h"
#include "support/remote_control_client.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::built_program_path;
using test_support::RunningProgram;
using Environment = std::map<std::string, std::optional<std::string>>;

using test_support::client_program::eventually;
using test_support::client_program::read_file;
using test_support::client_program::write_file;

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no such item " + path.string());
  return st.st_ino;
}

// "%20" for the blanks of a path in the fake drive's commands and snapshot.
std::string drive_text(std::string text) {
  for (std::size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at)) text.replace(at, 1, "%20");
  return text;
}

// A user's machine (a home of its own, the drive's folder) and the service, whose CA is the
// certificate bundle of the machine's installation.
class DriveModeProgramTest : public test_support::client_program::ClientProgramTest {
 protected:
  void SetUp() override {
    ClientProgramTest::SetUp();
    fs::create_directories(drive_dir() / "commands");
  }

  fs::path drive_dir() const { return home_ / "drive"; }

  Environment environment() const {
    Environment environment = ClientProgramTest::environment();
    environment["SYNC_MODE"] = "QUARN_DESKTOP";
    environment["QUARN_FAKE_DRIVE_DIR"] = drive_dir().string();
    return environment;
  }

  std::vector<std::string> cli_arguments(bool sign_in) const {
    std::vector<std::string> arguments = {
        "-c", "-o",
        fmt::format("{} qfd.morvik_sys_path={} native_id.file_includes_creation_time_stamp=false", service_overrides(),
                    built_program_path("quarn-fake-drive")),
        "-lf", log_.string()};
    if (sign_in) arguments.insert(arguments.end(), {"-u", login_, "--password-stdin"});
    return arguments;
  }

  // The drive's snapshot: the sync folder, and these files directly in it (created and modified
  // 1600000000), each with the inode it has when the drive reads the snapshot.
  void write_snapshot(const std::vector<std::string>& files) const {
    std::ofstream out(drive_dir() / "snapshot");
    const std::string folder = drive_text(sync_folder().string());
    out << "root 1\n" << fmt::format("@{} 1 FOLDER 0 1600000000 0 /Quarn%20Sync Quarn Sync\n", folder);
    for (const auto& name : files) {
      out << fmt::format("@{}/{} @{} FILE {} 1600000000 1600000000 /Quarn%20Sync/{} {}\n", folder, drive_text(name),
                         folder, fs::file_size(sync_folder() / name), drive_text(name), name);
    }
  }
  void command(const std::string& line) {
    const fs::path temporary = drive_dir() / "commands" / ".writing";
    write_file(temporary, line + "\n");
    fs::rename(temporary, drive_dir() / "commands" / fmt::format("cmd-{:06}", ++commands_));
  }
  std::vector<std::string> record_lines(const std::string& prefix) const {
    std::vector<std::string> found;
    std::istringstream in(read_file(drive_dir() / "record"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }
  // The drive reports a file it made directly in the sync folder (already on the disk).
  void report_created_file(std::int64_t event_id, const std::string& name) {
    command(fmt::format("fle {} - {}:{}:FILE:{}:1600000000:1600000000:/Quarn%20Sync/{}", event_id,
                        inode_of(sync_folder() / name), inode_of(sync_folder()), fs::file_size(sync_folder() / name),
                        drive_text(name)));
  }
  // The requests the service got with this method (and a path that starts with `path`).
  std::size_t requests(const std::string& method, const std::string& path = "") {
    std::size_t count = 0;
    for (const auto& request : service_->requests())
      if (request.method == method && request.path.rfind(path, 0) == 0) ++count;
    return count;
  }
  std::string describe() {
    const std::string log = read_file(log_);
    return "drive record:\n" + read_file(drive_dir() / "record") +
           "\nlog tail: " + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  int commands_ = 0;
};

TEST_F(DriveModeProgramTest, TheDriveSyncsBothWaysAndARunKilledHardReplaysNothingStale) {
  write_snapshot({});
  local_service::Id file = 0;
  {
    RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments(true), environment(), password_ + "\n");
    ASSERT_TRUE(wait_until_syncing(cli));
    ASSERT_EQ(record_lines("launched ").size(), 1u) << describe();

    // Made on the drive: it reaches the service.
    write_file(sync_folder() / "from-drive.txt", "made on the drive");
    report_created_file(1, "from-drive.txt");
    ASSERT_TRUE(eventually([&] { return service_->find(user_, "from-drive.txt").has_value(); })) << describe();
    file = *service_->find(user_, "from-drive.txt");
    EXPECT_TRUE(eventually([&] { return local_service::read_all(*service_->state().items().content_of(file)) ==
                                        "made on the drive"; }));
    ASSERT_TRUE(eventually([&] { return !record_lines("reportFlesProcessed 1").empty(); })) << describe();

    // Edited on the service: once the drive follows the folder, the edit reaches the drive (which
    // keeps the file's inode and creation time).
    command(fmt::format("edit-answer {} 1600000000", inode_of(sync_folder() / "from-drive.txt")));
    service_->clear_requests();
    command("fetch 0 9");
    ASSERT_TRUE(eventually([&] { return requests("GET", "/2.0/folders/0/items") > 0; })) << describe();
    service_->upload_version(user_, file, "edited on the service");
    ASSERT_TRUE(eventually([&] {
      return !record_lines(fmt::format("editItem {} ", inode_of(sync_folder() / "from-drive.txt"))).empty();
    })) << describe();
    const std::string edit = record_lines(fmt::format("editItem {} ", inode_of(sync_folder() / "from-drive.txt")))[0];
    EXPECT_THAT(edit, ::testing::HasSubstr("size=21")) << edit;

    // An application opens the file on the drive: the program's downloader streams its content.
    command(fmt::format("download 5 {} 21", file));
    EXPECT_TRUE(eventually([&] { return read_file(drive_dir() / "files" / "5") == "edited on the service"; }))
        << describe();

    // Killed hard: nothing is stopped in order.
    cli.send_signal(SIGKILL);
    cli.wait();
  }
  // The drive now holds the edited file (its content as the service has it).
  write_file(sync_folder() / "from-drive.txt", "edited on the service");
  write_snapshot({"from-drive.txt"});
  service_->clear_requests();
  fs::remove(log_);

  RunningProgram again(built_program_path("quarn-sync-cli"), cli_arguments(false), environment());
  ASSERT_TRUE(wait_until_syncing(again));
  // A new file of the drive after the restart still reaches the service, after anything replayed.
  write_file(sync_folder() / "after-restart.txt", "second run");
  report_created_file(2, "after-restart.txt");
  ASSERT_TRUE(eventually([&] { return service_->find(user_, "after-restart.txt").has_value(); })) << describe();
  ASSERT_TRUE(eventually([&] { return !record_lines("reportFlesProcessed 2").empty(); })) << describe();

  // The upload request ids of the second run go on above the first run's.
  const auto uploads = record_lines("reportUploadStarting ");
  ASSERT_EQ(uploads.size(), 2u) << describe();
  auto id_of = [](const std::string& line) { return std::stoll(line.substr(std::string("reportUploadStarting ").size())); };
  EXPECT_GT(id_of(uploads[1]), id_of(uploads[0]));

  // Nothing stale reached the service: the file is where it was, with its edit, never deleted or
  // uploaded again, and no copy of it was made.
  EXPECT_EQ(service_->find(user_, "from-drive.txt"), file);
  EXPECT_EQ(local_service::read_all(*service_->state().items().content_of(file)), "edited on the service");
  EXPECT_EQ(requests("DELETE"), 0u) << describe();
  std::size_t in_root = 0;
  for (const auto& child : service_->state().items().children_of(user_, local_service::kRootId)) {
    (void)child;
    ++in_root;
  }
  EXPECT_EQ(in_root, 2u) << describe();
  // One drive per run: the drive a run launched lives as long as the run.
  EXPECT_EQ(record_lines("launched ").size(), 2u) << describe();
  again.send_signal(SIGTERM);
  EXPECT_EQ(again.wait().exit_code, 0) << again.err();
}

// Started by someone else (--no-launch-morvik): the drive takes the token and the port from the
// channel file in the runtime folder, as a launcher of its own would hand them over, connects, and
// after it ends a drive started again connects too. The file is private and goes with the run.
TEST_F(DriveModeProgramTest, ADriveStartedByAnotherProgramConnectsWithTheChannelFileAndAgainAfterItEnds) {
  write_snapshot({});
  std::vector<std::string> arguments = cli_arguments(true);
  arguments.push_back("--no-launch-morvik");
  RunningProgram cli(built_program_path("quarn-sync-cli"), arguments, environment(), password_ + "\n");
  const fs::path channel_file = home_ / "run" / "quarn-sync" / "drive-channel";
  ASSERT_TRUE(eventually([&] { return fs::exists(channel_file); })) << cli.err() << describe();
  EXPECT_EQ(fs::status(channel_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(record_lines("launched ").size(), 0u) << "the program launched the drive itself";

  // The outside launcher: the token as the drive's descriptor 3, the port from the second line.
  auto start_drive = [&] {
    return std::make_unique<RunningProgram>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" --ipc-sender-port \"$(sed -n 2p \"$1\")\" --ipc-token-fd 3 3<\"$1\"",
                                 built_program_path("quarn-fake-drive"), channel_file.string()},
        environment());
  };
  auto drive = start_drive();
  ASSERT_TRUE(wait_until_syncing(cli));
  write_file(sync_folder() / "first.txt", "first drive");
  report_created_file(1, "first.txt");
  ASSERT_TRUE(eventually([&] { return service_->find(user_, "first.txt").has_value(); })) << describe();
  ASSERT_TRUE(eventually([&] { return !record_lines("reportFlesProcessed 1").empty(); })) << describe();

  // The drive ends; the one started next is connected to as well.
  drive->send_signal(SIGKILL);
  drive->wait();
  fs::remove(drive_dir() / "record");
  drive = start_drive();
  write_file(sync_folder() / "second.txt", "second drive");
  report_created_file(2, "second.txt");
  EXPECT_TRUE(eventually([&] { return service_->find(user_, "second.txt").has_value(); })) << describe();
  // Its report of the processed event goes back over the connection the program opened to it.
  EXPECT_TRUE(eventually([&] { return !record_lines("reportFlesProcessed 2").empty(); })) << describe();

  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0) << cli.err();
  EXPECT_FALSE(fs::exists(channel_file)) << "the channel file outlived the run";
  drive->send_signal(SIGKILL);
  drive->wait();
}

TEST_F(DriveModeProgramTest, TheControlKeyStaysInTheClientAndNoProcessItStartsInheritsIt) {
  write_snapshot({});
  // The drive started through a script that writes down the environment it got.
  const fs::path drive = home_ / "drive-that-tells.sh";
  write_file(drive, fmt::format("#!/bin/sh\nenv > '{}'\nexec '{}' \"$@\"\n", (home_ / "drive-environment").string(),
                                built_program_path("quarn-fake-drive")));
  fs::permissions(drive, fs::perms::owner_all);
  const std::string key = "the harness key, long enough";
  const int port = test_support::free_loopback_port();
  Environment with_key = environment();
  with_key["QUARN_REMOTE_CONTROL_KEY"] = key;
  std::vector<std::string> arguments = cli_arguments(true);
  arguments.insert(arguments.end(), {"-o", fmt::format("qfd.morvik_sys_path={} app.remote_control_enable=true "
                                                       "app.remote_control_port={}",
                                                       drive.string(), port)});
  RunningProgram cli(built_program_path("quarn-sync-cli"), arguments, with_key, password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  ASSERT_TRUE(eventually([&] { return !record_lines("launched ").empty(); })) << describe();
  const std::string inherited = read_file(home_ / "drive-environment");
  EXPECT_THAT(inherited, ::testing::HasSubstr("QUARN_FAKE_DRIVE_DIR="));
  // (Found or not, the environment itself stays out of the test's output.)
  EXPECT_EQ(inherited.find("QUARN_REMOTE_CONTROL_KEY"), std::string::npos) << "the drive inherited the key's variable";
  EXPECT_EQ(inherited.find(key), std::string::npos) << "the drive inherited the key";

  // The client itself still holds the key: the harness proves it.
  ASSERT_TRUE(eventually([&] { return read_file(log_).find(fmt::format("Running on port {}", port)) != std::string::npos; }))
      << describe();
  test_support::RemoteControlClient harness(port);
  EXPECT_TRUE(harness.authenticate(key));

  cli.send_signal(SIGINT);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

}  // namespace
}  // namespace quarn
