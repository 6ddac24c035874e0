// What the disk may do under the command-line run, against the loopback service over HTTPS: a
// folder nobody may read (mode 000) is a problem item while everything else syncs on, and its
// content syncs once it may be read again; a file a program keeps writing is uploaded once it has
// been left alone, not once per write, and what reaches the service is its last version.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/client_program_fixture.h"
#include "local_service/local_service.h"
#include "local_service/service_state.h"
#include "support/run_program.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::built_program_path;
using test_support::RunningProgram;
using namespace test_support::client_program;

// Root reads any folder whatever its mode: the run as root goes without the capabilities that
// override file modes, so the modes apply to it as to any user.
RunningProgram cli_bound_by_file_modes(const std::vector<std::string>& arguments, const Environment& environment,
                                       const std::string& standard_input) {
  if (::geteuid() != 0) return RunningProgram(built_program_path("quarn-sync-cli"), arguments, environment, standard_input);
  std::vector<std::string> with_setpriv = {"--bounding-set=-dac_override,-dac_read_search",
                                           built_program_path("quarn-sync-cli")};
  with_setpriv.insert(with_setpriv.end(), arguments.begin(), arguments.end());
  return RunningProgram("/usr/bin/setpriv", with_setpriv, environment, standard_input);
}

// Whether a process bound by file modes may list `folder` (the test's own process may be root).
bool listable_under_file_modes(const fs::path& folder) {
  if (::geteuid() != 0) return ::access(folder.c_str(), R_OK | X_OK) == 0;
  const test_support::ProgramResult listed = test_support::run_program(
      "/usr/bin/setpriv", {"--bounding-set=-dac_override,-dac_read_search", "/usr/bin/ls", folder.string()});
  return listed.exit_code == 0;
}

// A folder nobody may read, with a file inside, made outside the sync folder and moved in as
// `locked`; none when file modes do not bind the run here.
std::optional<fs::path> move_in_a_folder_nobody_may_read(const fs::path& home, const fs::path& sync_folder) {
  const fs::path outside = home / "locked";
  fs::create_directories(outside);
  write_file(outside / "inside.txt", "kept from the client for now");
  if (::chmod(outside.c_str(), 0) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
  if (listable_under_file_modes(outside)) return std::nullopt;
  const fs::path locked = sync_folder / "locked";
  fs::rename(outside, locked);
  return locked;
}

TEST_F(ClientProgramTest, AFolderNobodyMayReadIsAProblemItemAndEverythingElseSyncsOn) {
  // Walks of the whole tree and of the folders a notice names (the run logs at DEBUG for these).
  const auto walks_begun = [&] {
    return count_in_log("Full scan is beginning.") + count_in_log("A walk of part of the FS is beginning.");
  };
  RunningProgram cli = cli_bound_by_file_modes(cli_arguments({"-v", "-u", login_, "--password-stdin"}), environment(),
                                               password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  ASSERT_TRUE(eventually_reading(cli, [&] { return service_->waiting_long_polls() > 0; }));

  // A folder nobody may read, moved in, and a plain file beside it.
  const std::optional<fs::path> moved_in = move_in_a_folder_nobody_may_read(home_.path(), sync_folder());
  if (!moved_in) GTEST_SKIP() << "file modes do not bind the run here";
  const fs::path& locked = *moved_in;
  write_file(sync_folder() / "plain.txt", "syncs whatever the folder beside it");

  EXPECT_TRUE(eventually_reading(cli, [&] { return service_->find(user_, "plain.txt").has_value(); }))
      << "the plain file is not held back by the unreadable folder\n" << cli.out();
  EXPECT_TRUE(wait_for_output_after(cli, "Platform: ", "failed \"locked\": Insufficient Permissions to Sync File", 90s))
      << cli.out();
  // Once more after the problem is shown: a change beside the folder syncs too.
  write_file(sync_folder() / "later.txt", "after the problem");
  EXPECT_TRUE(eventually_reading(cli, [&] { return service_->find(user_, "later.txt").has_value(); })) << cli.out();
  // No retry loop while it stays unreadable: each walk reads the folder once and retries it once.
  const std::size_t reads_of_it = count_in_log("Error in expanding tree node locked");
  const std::size_t walks = walks_begun();
  EXPECT_GE(reads_of_it, 1U);
  EXPECT_LE(reads_of_it, 2 * walks) << "the folder is read again and again within a walk (" << walks << " walks)";

  // Readable again: its content syncs, without any other change in the sync folder.
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  EXPECT_TRUE(eventually_reading(cli, [&] { return service_->find(user_, "locked/inside.txt").has_value(); }, 120s))
      << cli.out();
  cli.send_signal(SIGTERM);
  EXPECT_EQ(cli.wait().exit_code, 0);
  ::chmod(locked.c_str(), 0755);
}

TEST_F(ClientProgramTest, AFolderReadableAgainIsWatchedSoWhatIsMadeInItLaterSyncs) {
  RunningProgram cli = cli_bound_by_file_modes(cli_arguments({"-u", login_, "--password-stdin"}), environment(),
                                               password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  ASSERT_TRUE(eventually_reading(cli, [&] { return service_->waiting_long_polls() > 0; }));

  const std::optional<fs::path> moved_in = move_in_a_folder_nobody_may_read(home_.path(), sync_folder());
  if (!moved_in) GTEST_SKIP() << "file modes do not bind the run here";
  const fs::path& locked = *moved_in;
  ASSERT_TRUE(wait_for_output_after(cli, "Platform: ", "failed \"locked\": Insufficient Permissions to Sync File", 90s))
      << cli.out();

  // Readable again: once its content is synced, the walks that read unreadable folders again are
  // over, and only the folder's watch can bring what is made in it.
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
  ASSERT_TRUE(eventually_reading(cli, [&] { return service_->find(user_, "locked/inside.txt").has_value(); }, 120s))
      << cli.out();
  write_file(locked / "later.txt", "made once the folder could be read");
  EXPECT_TRUE(eventually_reading(cli, [&] { return service_->find(user_, "locked/later.txt").has_value(); }))
      << cli.out();
  cli.send_signal(SIGTERM);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

// The uploads of file contents the service received (creations and new versions).
std::size_t content_uploads(const local_service::LocalService& service) {
  std::size_t count = 0;
  for (const local_service::LoggedRequest& request : service.requests()) {
    if (request.method == "POST" && request.path.ends_with("/content")) ++count;
  }
  return count;
}

// How many lines of `out` are exactly `line`.
std::size_t printed_lines(const std::string& out, std::string_view line) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (std::string_view(out).substr(at, end - at) == line) ++count;
    at = end + 1;
  }
  return count;
}

TEST_F(ClientProgramTest, AFileWrittenOnAndOnIsUploadedOnceItIsLeftAloneWithItsLastContent) {
  // Walks of the whole tree and of the folders a notice names (the run logs at DEBUG for these).
  const auto walks_begun = [&] {
    return count_in_log("Full scan is beginning.") + count_in_log("A walk of part of the FS is beginning.");
  };
  RunningProgram cli(built_program_path("quarn-sync-cli"), cli_arguments({"-v", "-u", login_, "--password-stdin"}),
                     environment(), password_ + "\n");
  ASSERT_TRUE(wait_until_syncing(cli));
  ASSERT_TRUE(eventually_reading(cli, [&] { return service_->waiting_long_polls() > 0; }));
  const std::size_t uploads_before = content_uploads(*service_);

  // A writer appends line after line, each once the client has begun to walk the sync folder for
  // the one before: the client sees a new version at every walk while the writing lasts.
  constexpr int kAppends = 40;
  const fs::path busy = sync_folder() / "busy.log";
  std::string content;
  for (int line = 0; line < kAppends; ++line) {
    const std::size_t walks = walks_begun();
    content += fmt::format("line {}\n", line);
    write_file(busy, content);
    ASSERT_TRUE(eventually_reading(cli, [&] { return walks_begun() > walks; }))
        << "no walk after line " << line;
  }
  ASSERT_TRUE(eventually_reading(cli, [&] {
    const std::optional<local_service::Id> file = service_->find(user_, "busy.log");
    return file && local_service::read_all(*service_->state().items().content_of(*file)) == content;
  }, 120s)) << cli.out();
  // Once the run has nothing left to do, it has said "uploaded" once per upload the service received.
  ASSERT_TRUE(eventually_reading(cli, [&] {
    const std::string out = cli.out();
    const std::size_t last = out.rfind("uploaded busy.log\n");
    return last != std::string::npos && out.find("Up to date\n", last) != std::string::npos;
  })) << cli.out();
  const std::size_t uploads = content_uploads(*service_) - uploads_before;
  EXPECT_LE(uploads, 4U) << "uploaded again and again while it was written";
  EXPECT_EQ(printed_lines(cli.out(), "uploaded busy.log"), uploads) << cli.out();
  cli.send_signal(SIGTERM);
  EXPECT_EQ(cli.wait().exit_code, 0);
}

}  // namespace
}  // namespace quarn
