// The command-line run on volumes of their own: a small tmpfs mounted, in a mount namespace of the
// run's own (an unprivileged user and mount namespace, `unshare -rm`), on the data folder or on the
// sync folder. The test reaches the volume through /proc/<pid>/root, the run's view of the files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/client_program_fixture.h"
#include "support/run_program.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::built_program_path;
using test_support::ProgramResult;
using test_support::RunningProgram;
using namespace test_support::client_program;

const std::string kUnshare = "/usr/bin/unshare";

// Whether this machine lets an unprivileged user mount a tmpfs in a namespace of its own.
bool namespaces_can_mount() {
  static const bool can = [] {
    if (!fs::exists(kUnshare)) return false;
    test_support::TempDir folder;
    const ProgramResult tried = test_support::run_program(
        kUnshare, {"-rm", "sh", "-c", "mount -t tmpfs -o size=64k none \"$1\"", "sh", folder.path().string()});
    return tried.exit_code == 0;
  }();
  return can;
}

#define QUARN_SKIP_UNLESS_NAMESPACES_MOUNT()                                                            \
  if (!namespaces_can_mount())                                                                          \
  GTEST_SKIP() << "this machine does not let an unprivileged user mount a tmpfs in a namespace of its " \
                  "own (unshare -rm)"

class SmallVolumeProgramTest : public ClientProgramTest {
 protected:
  // The command-line run with a tmpfs of `size` mounted on `mount_at` (made first) before it starts.
  // The volume's files are copied to `kept_volume()` once the run has ended (its databases closed):
  // the namespace, and the volume with it, ends with the run. A SIGTERM to the run's process is
  // passed on to the client.
  std::unique_ptr<RunningProgram> start_on_volume(const fs::path& mount_at, const std::string& size,
                                                  const std::vector<std::string>& arguments) {
    fs::create_directories(mount_at);
    fs::create_directories(kept_volume());
    const std::string script =
        "mount -t tmpfs -o size=\"$1\",mode=0700 none \"$2\" || exit 97\n"
        "volume=\"$2\"; kept=\"$3\"; shift 3\n"
        "exec 3<&0\n"
        "\"$@\" 0<&3 3<&- &\n"
        "child=$!\n"
        "trap 'kill -TERM $child' TERM\n"
        "wait $child; status=$?\n"
        "while kill -0 $child 2>/dev/null; do wait $child; status=$?; done\n"
        "cp -R \"$volume/.\" \"$kept\"\n"
        "exit $status\n";
    std::vector<std::string> wrapped = {"-rm", "sh", "-c", script, "sh", size, mount_at.string(),
                                        kept_volume().string(), built_program_path("quarn-sync-cli")};
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    return std::make_unique<RunningProgram>(kUnshare, wrapped, environment(), password_ + "\n");
  }

  fs::path kept_volume() const { return home_ / "kept-volume"; }

  // `path` as the run sees it.
  static fs::path seen_by(const RunningProgram& program, const fs::path& path) {
    return fs::path(fmt::format("/proc/{}/root", program.pid())) / path.relative_path();
  }

  static std::uint64_t free_bytes(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

  // Writes `filler` until the volume has no more room.
  static void fill(const fs::path& filler) {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }

  // The answer of "PRAGMA integrity_check" for a database file ("ok" when whole).
  static std::string integrity_of(const fs::path& database) {
    sqlite3* db = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      } else {
        answer = sqlite3_errmsg(db);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return answer;
  }

  std::string log_tail() const {
    const std::string log = read_file(log_);
    return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  }

  fs::path data_home() const { return home_ / ".local/share"; }
};

TEST_F(SmallVolumeProgramTest, AFullDataVolumePausesSyncAndResumesOnceThereIsRoomAgain) {
  QUARN_SKIP_UNLESS_NAMESPACES_MOUNT();
  std::unique_ptr<RunningProgram> cli = start_on_volume(data_home(), "4m", with_sign_in(cli_arguments(), login_));
  ASSERT_TRUE(wait_until_syncing(*cli)) << log_tail();
  service_->upload_file(user_, 0, "before.txt", "before");
  ASSERT_TRUE(eventually([&] { return read_file(sync_folder() / "before.txt") == "before"; })) << log_tail();

  const fs::path filler = seen_by(*cli, data_home() / "filler");
  fill(filler);
  ASSERT_LT(free_bytes(seen_by(*cli, data_home())), 8192u);
  service_->upload_file(user_, 0, "while-full.txt", "arrives once there is room");
  // The disk is named by the folder of the first database that found it full.
  const std::vector<std::string> paused = {"The disk that holds " + (data_home() / "Quarn Sync").string(),
                                           " is full: syncing is paused until there is room again"};
  EXPECT_TRUE(eventually_reading(*cli, [&] { return bool(in_order(cli->err(), paused)); }, 60s))
      << "stderr: " << cli->err() << "\nlog tail: " << log_tail();

  fs::remove(filler);
  EXPECT_TRUE(eventually_reading(*cli, [&] {
    return read_file(sync_folder() / "while-full.txt") == "arrives once there is room";
  }, 120s)) << "stderr: " << cli->err() << "\nlog tail: " << log_tail();
  EXPECT_TRUE(eventually_reading(*cli, [&] { return cli->err().find("There is room again on the disk") != std::string::npos; }))
      << cli->err();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sync_folder())) names.push_back(entry.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("before.txt", "while-full.txt")) << log_tail();
  cli->send_signal(SIGTERM);
  EXPECT_EQ(cli->wait().exit_code, 0) << cli->err();
  std::vector<fs::path> databases;
  for (const auto& entry : fs::recursive_directory_iterator(kept_volume())) {
    if (entry.path().extension() == ".db") databases.push_back(entry.path());
  }
  EXPECT_FALSE(databases.empty());
  for (const fs::path& database : databases) EXPECT_EQ(integrity_of(database), "ok") << database;
}

// Downloads reach the sync folder by a rename from a temporary folder on its volume outside it, which
// a volume mounted at the sync folder does not have: the run says so and ends, and leaves the
// volume as it was, rather than waiting for ever.
TEST_F(SmallVolumeProgramTest, ASyncFolderThatIsAMountPointIsRefusedWithTheReason) {
  QUARN_SKIP_UNLESS_NAMESPACES_MOUNT();
  service_->upload_file(user_, 0, "from-service.txt", "stays on the service");
  std::unique_ptr<RunningProgram> cli = start_on_volume(sync_folder(), "1m", with_sign_in(cli_arguments(), login_));
  const ProgramResult result = cli->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string reason = fmt::format(
      "cannot use its sync folder: {} is the mount point of a volume of its own, which cannot be moved aside nor "
      "receive downloads",
      sync_folder().string());
  EXPECT_NE((result.out + result.err).find(reason), std::string::npos) << result.out << result.err << log_tail();
  EXPECT_TRUE(logged(log_, "is the mount point of a volume of its own: it cannot be moved aside")) << log_tail();
  EXPECT_TRUE(fs::is_empty(kept_volume())) << "the volume was changed";
}

}  // namespace
}  // namespace quarn
