/*
 * Covers version numbers read from a file beside the binaries, change notices passed to a hook,
 * file URIs, and opening or showing items through helper programs. The helper tests point PATH at
 * a temporary folder of small scripts that record their arguments, so a call can be followed from
 * the path given to the exact command line started. Showing an item asks gdbus first and turns to
 * xdg-open with the parent folder when that fails or is not there.
 */
#include "os/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using quarn::test_support::TempDir;

TEST(ShellVersions, ReadFromTheInstallationVersionFile) {
  TempDir dir;
  auto binary = dir.write("quarn-sync", "binary");
  auto helper = dir.write("quarn-relauncher", "binary");
  auto unlisted = dir.write("readme.txt", "text");
  auto malformed = dir.write("broken", "binary");
  dir.write(kVersionFileName,
            "# versions of this installation\nquarn-sync 4.0.12.3\nquarn-relauncher   4.1\nbroken 1.x\n");
  EXPECT_EQ(read_version_resource(binary.string()), (std::array<std::uint16_t, 4>{4, 0, 12, 3}));
  // Parts left out count as zero, so 4.1 becomes 4, 1, 0, 0, and a run of spaces separates as well
  // as one.
  EXPECT_EQ(read_version_resource(helper.string()), (std::array<std::uint16_t, 4>{4, 1, 0, 0}));
  EXPECT_EQ(read_version_resource(unlisted.string()), std::nullopt);
  // The x in 1.x is no number: the whole version is dropped, not read as 1.0.0.0.
  EXPECT_EQ(read_version_resource(malformed.string()), std::nullopt);
  EXPECT_EQ(read_version_resource((dir / "missing").string()), std::nullopt);
}

TEST(ShellChanges, GoToTheInstalledHookAndElevationIsRefused) {
  EXPECT_FALSE(notify_shell_change({"/a"}));
  std::vector<std::string> seen;
  // The hook writes to a local of this test, so the previous hook must be back in place before the
  // test returns.
  auto previous = set_shell_change_hook([&](const ShellChange& change) { seen.push_back(change.path); });
  EXPECT_TRUE(notify_shell_change({"/a"}));
  EXPECT_TRUE(notify_shell_change({}));
  set_shell_change_hook(previous);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", ""}));
  EXPECT_FALSE(run_elevated("/usr/bin/true", ""));
}

TEST(ShellItems, FileUrisEncodeEveryByteThatIsNotPlain) {
  // Bytes are encoded one at a time: the two of é, C3 A9, become %C3%A9, while slashes, letters,
  // digits and -_.~ stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/a/Quarn Sync/report.txt", "file:///home/a/Quarn%20Sync/report.txt"},
      {"/x/it's \"q\"", "file:///x/it%27s%20%22q%22"},
      {"/x/a,b;c'd]e", "file:///x/a%2Cb%3Bc%27d%5De"},
      {"/x/\xC3\xA9t\xC3\xA9-_.~", "file:///x/%C3%A9t%C3%A9-_.~"},
      {"/x/100%", "file:///x/100%25"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(file_uri(path), uri) << path;
}

TEST(ShellItems, OnlyAbsolutePathsAreOpenedOrShown) {
  // A path that could be read as an option never reaches the opener.
  for (const std::string path : {"", "-a", "relative/file.txt", "--help"}) {
    EXPECT_THROW(open_path(path), std::invalid_argument) << path;
    EXPECT_THROW(show_item_in_folder(path), std::invalid_argument) << path;
  }
}

// Stand-ins for "gdbus" and "xdg-open" on PATH: each writes its arguments, one per line, to a
// file named after it, and "gdbus" ends with the exit code given.
class ShellHelpersTest : public ::testing::Test {
 protected:
  void install(const std::string& program, int exit_code) {
    // The arguments go to a .tmp file that is then renamed, so a waiting test never reads a
    // half-written list. mv is called by its full path because PATH holds only the temporary
    // folder, and the exit comes last, once the record is in place.
    const auto script = dir_.write(program, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                                (dir_.path() / (program + ".args.tmp")).string() + "'\n/bin/mv '" +
                                                (dir_.path() / (program + ".args.tmp")).string() + "' '" +
                                                (dir_.path() / (program + ".args")).string() + "'\nexit " +
                                                std::to_string(exit_code) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  // The arguments the helper got, once it has run (none after 20 s).
  std::optional<std::vector<std::string>> arguments_of(const std::string& program) {
    const auto file = dir_.path() / (program + ".args");
    for (int i = 0; i < 2000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(file)) return std::nullopt;
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  // Declared after the folder it points to: members are built in order and destroyed in reverse,
  // so PATH is restored before the folder goes.
  test_support::ScopedEnvironmentVariable path_{"PATH", dir_.path().string()};
};

TEST_F(ShellHelpersTest, AnItemIsShownThroughTheFileManagerServiceWithItsUri) {
  install("gdbus", 0);
  install("xdg-open", 0);
  EXPECT_TRUE(show_item_in_folder("/home/a/Quarn Sync/it's here.txt").by_file_manager);
  const auto args = arguments_of("gdbus");
  ASSERT_TRUE(args.has_value());
  // The list of URIs is passed as text in single quotes. The apostrophe in the name arrives as %27
  // and so cannot end the quoted string early.
  EXPECT_EQ(*args, (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                             "--object-path", "/org/freedesktop/FileManager1", "--method",
                                             "org.freedesktop.FileManager1.ShowItems",
                                             "['file:///home/a/Quarn%20Sync/it%27s%20here.txt']", "''"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "xdg-open.args"));
}

TEST_F(ShellHelpersTest, WithoutAFileManagerServiceTheFolderIsOpened) {
  // With exit code 1 the helper runs but fails, which is a different case from a helper that
  // cannot be started: cannot_ask stays empty.
  install("gdbus", 1);
  install("xdg-open", 0);
  const ShowItemResult shown = show_item_in_folder("/home/a/Quarn Sync/Docs/report.txt");
  EXPECT_FALSE(shown.by_file_manager);
  EXPECT_EQ(shown.cannot_ask, "") << "the file manager was asked";
  EXPECT_EQ(arguments_of("xdg-open"), (std::optional<std::vector<std::string>>{{"/home/a/Quarn Sync/Docs"}}));
}

// No gdbus script is installed, and PATH names only the test's folder, so one installed on the
// system is not found either.
TEST_F(ShellHelpersTest, WithoutTheFileManagerProgramTheFolderIsOpenedAndTheReasonGiven) {
  install("xdg-open", 0);
  const ShowItemResult shown = show_item_in_folder("/home/a/Quarn Sync/Docs/report.txt");
  EXPECT_FALSE(shown.by_file_manager);
  EXPECT_NE(shown.cannot_ask, "");
  EXPECT_EQ(arguments_of("xdg-open"), (std::optional<std::vector<std::string>>{{"/home/a/Quarn Sync/Docs"}}));
}

TEST_F(ShellHelpersTest, APathIsOpenedAsTheOpenersOneArgument) {
  install("xdg-open", 0);
  // A shell reading this path would split it at the spaces and the semicolon and expand $HOME. One
  // unchanged line in the record shows that it went through as a single argument.
  open_path("/home/a/Quarn Sync/a; rm -rf $HOME.txt");
  EXPECT_EQ(arguments_of("xdg-open"), (std::optional<std::vector<std::string>>{{"/home/a/Quarn Sync/a; rm -rf $HOME.txt"}}));
}

}  // namespace
}  // namespace quarn::os
