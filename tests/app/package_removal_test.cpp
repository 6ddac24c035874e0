// The package's removal script takes the side-pane bookmark of the sync folder out of each user's
// bookmarks file and leaves everything else as it was. The script runs as the package manager runs
// it, with the users and the switch of user given by small stand-ins first on its PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
  const char* dir = std::getenv("QUARN_TEST_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(".");
}

using test_support::read_file;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void write_program(const fs::path& path, const std::string& text) {
  write(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

class PackageRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two users and a system account; the switch of user runs the command as it is.
    write_program(root_ / "bin/getent",
                  "#!/bin/sh\n"
                  "echo 'ann:x:1000:1000::" + home("ann").string() + ":/bin/sh'\n"
                  "echo 'daemon:x:999:999::" + home("daemon").string() + ":/bin/sh'\n"
                  "echo 'bob:x:1001:1001::" + home("bob").string() + ":/bin/sh'\n");
    write_program(root_ / "bin/runuser", "#!/bin/sh\n[ \"$1\" = -u ] && shift 2\n[ \"$1\" = -- ] && shift\nexec \"$@\"\n");
  }
  fs::path home(const std::string& user) const { return root_ / "home" / user; }
  fs::path bookmarks(const std::string& user) const { return home(user) / ".config/gtk-3.0/bookmarks"; }
  test_support::ProgramResult run_script(const std::string& action) {
    return test_support::run_program("/bin/sh", {(source_dir() / "packaging/debian/postrm").string(), action},
                                     {{"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"}});
  }

  test_support::TempDir root_;
};

const std::string kOthers = "file:///home/ann/Documents Documents\nfile:///srv/share\n";
const std::string kOurs = "file:///home/ann/Quarn%20Sync Quarn Sync\n";

TEST_F(PackageRemovalTest, RemovingThePackageTakesOnlyTheSyncFolderBookmarkOfEachUser) {
  write(bookmarks("ann"), kOthers + kOurs + "file:///home/ann/Quarn%20Sync Quarn Sync (old)\n");
  write(bookmarks("daemon"), kOurs);
  write(home("bob") / "elsewhere", kOthers + kOurs);
  fs::create_directories(bookmarks("bob").parent_path());
  fs::create_symlink(home("bob") / "elsewhere", bookmarks("bob"));

  for (const std::string action : {"upgrade", "failed-upgrade"}) {
    SCOPED_TRACE(action);
    const test_support::ProgramResult result = run_script(action);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(read_file(bookmarks("ann")), kOthers + kOurs + "file:///home/ann/Quarn%20Sync Quarn Sync (old)\n");
  }

  const test_support::ProgramResult result = run_script("remove");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read_file(bookmarks("ann")), kOthers + "file:///home/ann/Quarn%20Sync Quarn Sync (old)\n")
      << "only the line the program adds goes";
  EXPECT_EQ(read_file(bookmarks("daemon")), kOurs) << "system accounts are left alone";
  EXPECT_TRUE(fs::is_symlink(bookmarks("bob")));
  EXPECT_EQ(read_file(home("bob") / "elsewhere"), kOthers + kOurs) << "a link at the file's place is not followed";

  // Purging after a removal finds nothing more to take and still succeeds.
  const test_support::ProgramResult purge = run_script("purge");
  EXPECT_EQ(purge.exit_code, 0) << purge.err;
  EXPECT_EQ(read_file(bookmarks("ann")), kOthers + "file:///home/ann/Quarn%20Sync Quarn Sync (old)\n");
}

}  // namespace
}  // namespace quarn
