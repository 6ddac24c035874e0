#include "os/shell.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
  EXPECT_EQ(read_version_resource(helper.string()), (std::array<std::uint16_t, 4>{4, 1, 0, 0}));
  EXPECT_EQ(read_version_resource(unlisted.string()), std::nullopt);
  EXPECT_EQ(read_version_resource(malformed.string()), std::nullopt);
  EXPECT_EQ(read_version_resource((dir / "missing").string()), std::nullopt);
}

TEST(ShellChanges, GoToTheInstalledHookAndElevationIsRefused) {
  EXPECT_FALSE(notify_shell_change({"/a"}));
  std::vector<std::string> seen;
  auto previous = set_shell_change_hook([&](const ShellChange& change) { seen.push_back(change.path); });
  EXPECT_TRUE(notify_shell_change({"/a"}));
  EXPECT_TRUE(notify_shell_change({}));
  set_shell_change_hook(previous);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", ""}));
  EXPECT_FALSE(run_elevated("/usr/bin/true", ""));
}

TEST(ShellItems, FileUrisEncodeEveryByteThatIsNotPlain) {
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

}  // namespace
}  // namespace quarn::os
