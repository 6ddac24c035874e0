/*
 * Checks that turning a sync folder's artwork on sets the installed application icon on it, that
 * turning it off clears the icon, and that the folder's own contents stay untouched except for a
 * desktop.ini the program itself wrote. The tests go through set_artwork, which runs the call on a
 * second thread and waits for it. The icon comes from the installation folder named in the machine
 * settings or, without one, from beside the running program.
 */
#include "util/artwork/artwork.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/file_attributes.h"
#include "os/file_manager_bookmarks.h"
#include "os/folder_icon.h"
#include "support/configuration_fixture.h"
#include "support/machine_registry.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The folder's icon lives in the desktop's metadata store (GVfs on the test's session bus), never in
// the folder.
class ArtworkTest : public test_support::ConfigurationTest {
 protected:
  // Setting an icon on a scratch folder shows whether the store works: an empty result means
  // success. A fatal failure in SetUp keeps the test body from running, so a missing store is
  // reported here and not as a wrong icon later.
  void SetUp() override {
    fs::create_directories(dir_ / "probe");
    if (!os::set_folder_custom_icon((dir_ / "probe").string(), "file:///probe.svg").empty()) {
      GTEST_FAIL() << "the desktop's metadata store (GVfs on the session bus) is not there; run under "
                      "scripts/with-keyring with the packages of scripts/setup";
    }
  }
  // An installation folder with the application icon, named by the administrators' settings.
  fs::path use_installation() {
    const fs::path installation = dir_ / "install";
    const fs::path icon = installation / "share/icons/hicolor/scalable/apps/quarn-sync.svg";
    fs::create_directories(icon.parent_path());
    std::ofstream(icon) << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
    registry_.set_vendor_values(R"("InstallPath": ")" + installation.string() + R"(")");
    return icon;
  }
  // The thread is joined before returning, so callers can check the result at once and the
  // captured references stay valid.
  static void set_artwork(const fs::path& folder, bool enabled) {
    // Not on the main thread: the removal step refuses it.
    std::thread([&] { Artwork::set_root_folder_artwork(folder.string(), enabled); }).join();
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // dir_ must stay declared before registry_, which is built from it: members are constructed in
  // this order and destroyed in reverse.
  TempDir dir_;
  test_support::ScopedMachineRegistry registry_{dir_};
};

TEST_F(ArtworkTest, OnGivesTheFolderTheInstalledIconWithoutWritingIntoItAndOffRemovesTheIcon) {
  const fs::path root = dir_ / "Quarn Sync";
  fs::create_directory(root);
  const fs::path icon = use_installation();

  set_artwork(root, true);
  EXPECT_EQ(os::folder_custom_icon(root.string()), os::file_uri_from_path(icon.string()));
  // The icon must leave no file behind, hidden ones included.
  EXPECT_TRUE(fs::is_empty(root));

  set_artwork(root, false);
  EXPECT_EQ(os::folder_custom_icon(root.string()), std::nullopt);
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(ArtworkTest, AnEarlierVersionsDesktopIniIsRemovedAndAnyOtherStays) {
  use_installation();
  // The lines are joined by CRLF and the last one has no line end. The third case below adds one
  // line to this exact text and must be kept, so beginning with these lines is not enough for
  // removal.
  const std::string own = "[.ShellClassInfo]\r\nIconFile=/opt/quarn/WindowsFolder.ico\r\nIconIndex=0";
  struct Case {
    const char* what;
    std::string contents;
    bool removed;
  };
  const Case cases[] = {
      {"the program's own three lines", own, true},
      {"the user's own settings", "[.ShellClassInfo]\r\nIconResource=C:\\icons\\mine.ico,0\r\n", false},
      {"the program's lines with more of the user's", own + "\r\nInfoTip=mine", false},
      {"an empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir_ / "root";
    // Each case starts with a new folder, so neither the file nor the read-only mark of the case
    // before carries over.
    fs::remove_all(root);
    fs::create_directory(root);
    std::ofstream(root / "desktop.ini", std::ios::binary) << c.contents;
    // When the mark cannot be set here, the check on it below is skipped, while the checks on the
    // file still run.
    const bool marked = os::set_file_attributes(root.string(), os::FILE_ATTRIBUTE_READONLY);

    set_artwork(root, true);
    EXPECT_EQ(fs::exists(root / "desktop.ini"), !c.removed);
    if (!c.removed) {
      // A file that stays must also keep its exact bytes.
      EXPECT_EQ(read(root / "desktop.ini"), c.contents);
    }
    // The read-only mark went with the program's own file only.
    if (marked) {
      EXPECT_EQ(os::get_file_attributes(root.string()) & os::FILE_ATTRIBUTE_READONLY,
                c.removed ? 0u : os::FILE_ATTRIBUTE_READONLY);
    }
  }

  // A link in its place is never followed or removed, whatever it points at.
  const fs::path root = dir_ / "linked";
  fs::create_directory(root);
  // The target holds the very text that would get a plain file removed, so only the link itself
  // can be the reason for leaving it alone.
  const fs::path victim = dir_.write("victim.txt", own);
  fs::create_symlink(victim, root / "desktop.ini");
  set_artwork(root, true);
  // is_symlink looks at the link itself, where exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(root / "desktop.ini"));
  EXPECT_EQ(read(victim), own);
}

TEST_F(ArtworkTest, WithoutAnInstallationFolderTheIconBesideTheProgramIsUsed) {
  // The variable only shows that ctest started the test; its value is not used further.
  const char* binary_dir = std::getenv("QUARN_TEST_BINARY_DIR");
  if (binary_dir == nullptr) GTEST_SKIP() << "run through ctest, which names the build folder";
  const fs::path root = dir_ / "root";
  fs::create_directory(root);
  // Empty settings name no installation folder, which forces the fallback.
  registry_.set("{}");
  set_artwork(root, true);
  // The build folder keeps the installation's share/ beside its programs' folder.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                          "share/icons/hicolor/scalable/apps/quarn-sync.svg";
  // /proc/self/exe links to the running test program. The first parent_path gives its folder and
  // the second the build folder that holds share/. The icon has to exist there, or the comparison
  // below would be against a missing file.
  ASSERT_TRUE(fs::is_regular_file(beside));
  EXPECT_EQ(os::folder_custom_icon(root.string()), os::file_uri_from_path(beside.string()));
}

}  // namespace
}  // namespace quarn
