/*
 * Tests how the user's folders are found from HOME, the XDG variables and the user-dirs.dirs file.
 * Scoped variables point HOME to a temporary folder, so results do not depend on the account
 * running the tests. A folder that cannot be determined is an empty optional, not a guess.
 */
#include "os/known_folders.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn::os {
namespace {

using quarn::test_support::ScopedEnvironmentVariable;
using quarn::test_support::TempDir;

TEST(KnownFolders, XdgVariablesSetUnsetAndRelative) {
  TempDir home;
  ScopedEnvironmentVariable home_var("HOME", home.path().string());
  {
    // An unset variable gives the default below HOME. The variables are set per block so that one
    // case does not leak into the next.
    ScopedEnvironmentVariable data("XDG_DATA_HOME", std::nullopt);
    ScopedEnvironmentVariable config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(user_profile_folder(), home.path().string());
    EXPECT_EQ(local_app_data_folder(), home.path().string() + "/.local/share");
    EXPECT_EQ(roaming_app_data_folder(), home.path().string() + "/.config");
  }
  {
    ScopedEnvironmentVariable data("XDG_DATA_HOME", "/srv/data");
    ScopedEnvironmentVariable config("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(local_app_data_folder(), "/srv/data");
    EXPECT_EQ(roaming_app_data_folder(), "/srv/config");
  }
  {
    // Relative values are ignored, never used as paths in the working folder.
    ScopedEnvironmentVariable data("XDG_DATA_HOME", "data");
    // An empty value counts as unset, like the relative one above.
    ScopedEnvironmentVariable config("XDG_CONFIG_HOME", "");
    EXPECT_EQ(local_app_data_folder(), home.path().string() + "/.local/share");
    EXPECT_EQ(roaming_app_data_folder(), home.path().string() + "/.config");
  }
  // These two have no counterpart on Linux, so they give no value.
  EXPECT_EQ(windows_folder(), std::nullopt);
  EXPECT_EQ(links_folder(), std::nullopt);
}

TEST(KnownFolders, DocumentsFromUserDirs) {
  TempDir home;
  ScopedEnvironmentVariable home_var("HOME", home.path().string());
  // With this unset the configuration folder is HOME/.config, where the file is written below.
  ScopedEnvironmentVariable config("XDG_CONFIG_HOME", std::nullopt);
  // Without the file there is no answer; HOME/Documents is not assumed.
  EXPECT_EQ(documents_folder(), std::nullopt);
  home.write(".config/user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n"
             "XDG_MUSIC_DIR=\"relative/Music\"\n"
             "XDG_VIDEOS_DIR=\"/media/videos\"\n");
  // $HOME inside the quotes is replaced by the home folder, while an absolute path such as
  // /media/videos is taken as it is. A relative value and a name that is not listed both give
  // nothing.
  EXPECT_EQ(documents_folder(), home.path().string() + "/Papers");
  EXPECT_EQ(xdg_user_dir("DESKTOP"), home.path().string() + "/Desktop");
  EXPECT_EQ(xdg_user_dir("VIDEOS"), "/media/videos");
  EXPECT_EQ(xdg_user_dir("MUSIC"), std::nullopt);
  EXPECT_EQ(xdg_user_dir("PICTURES"), std::nullopt);
}

}  // namespace
}  // namespace quarn::os
