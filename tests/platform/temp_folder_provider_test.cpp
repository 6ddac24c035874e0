#include "platform/temp_folder_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "conf/config_value.h"
#include "conf/configuration.h"
#include "support/configuration_fixture.h"
#include "support/local_fs_test_support.h"
#include "support/log_capture.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnvironmentVariable;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Candidate folders TMPDIR, TEMP, TMP, a configured location, the application data folder and the
// sync root's parent, all real folders; which of them lie on the sync root's volume is faked.
class TempFolderProviderTest : public test_support::ConfigurationTest {
 protected:
  TempFolderProviderTest() {
    for (const char* name : {"tmpdir", "temp", "tmp", "location", "appdata", "home/Quarn Sync"})
      fs::create_directories(dir_ / name);
    locations_.emplace("app.sync_temp_folder_locations", ConfigValue::text_list({"", path("location")}));
    attempts_.emplace("client.temp_folder_create_attempts", 5);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string root() const { return path("home/Quarn Sync"); }

  // Only the named folders (and the sync root) are on the sync root's device.
  void on_target_volume(std::vector<std::string> names) {
    devices_.clear();
    for (const char* name : {"tmpdir", "temp", "tmp", "location", "appdata", "home", "proc"})
      devices_[name == std::string("proc") ? "/proc" : path(name)] = 2;
    devices_[root()] = 1;
    for (const auto& name : names) devices_[name == "proc" ? "/proc" : path(name)] = 1;
  }

  TempFolderProvider::Hooks hooks() {
    return {.device_of =
                [this](const std::string& sys_path) -> std::optional<dev_t> {
              auto it = devices_.find(sys_path);
              if (it == devices_.end()) return std::nullopt;
              return it->second;
            },
            .sleep = [this](std::chrono::duration<double> span) { sleeps_.push_back(span.count()); },
            .app_data_folder = [this]() -> std::optional<std::string> { return path("appdata"); }};
  }

  test_support::TempDir dir_;
  ScopedEnvironmentVariable tmpdir_{"TMPDIR", path("tmpdir")};
  ScopedEnvironmentVariable temp_{"TEMP", path("temp")};
  ScopedEnvironmentVariable tmp_{"TMP", path("tmp")};
  std::optional<ScopedConfigurationOverride> locations_;
  std::optional<ScopedConfigurationOverride> attempts_;
  std::map<std::string, dev_t> devices_;
  std::vector<double> sleeps_;
};

TEST_F(TempFolderProviderTest, TheFirstCandidateOnTheTargetVolumeIsChosen) {
  struct Case {
    std::vector<std::string> on_volume;
    std::string expected;
  };
  const Case cases[] = {
      {{"tmpdir", "temp", "appdata"}, "tmpdir"},
      {{"temp", "tmp"}, "temp"},
      {{"tmp", "location"}, "tmp"},
      {{"location", "appdata"}, "location"},
      {{"appdata"}, "appdata"},
      {{"home"}, "home"},
  };
  for (const auto& c : cases) {
    on_target_volume(c.on_volume);
    const TempFolderProvider provider(root(), hooks());
    EXPECT_EQ(provider.parent_folder_sys_path(), path(c.expected + "/.quarnsync")) << c.expected;
    ASSERT_NE(provider.local_os_fs(), nullptr);
    EXPECT_EQ(provider.local_os_fs()->root_sys_path(), path(c.expected + "/.quarnsync"));
    EXPECT_EQ(mode_of(dir_ / c.expected / ".quarnsync"), 0700u);
  }
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(TempFolderProviderTest, InASharedFolderTheNameCarriesTheUserId) {
  fs::create_directories(dir_ / "shared");
  ::chmod(path("shared").c_str(), 01777);
  locations_.reset();
  locations_.emplace("app.sync_temp_folder_locations", ConfigValue::text_list({path("shared")}));
  on_target_volume({});
  devices_[path("shared")] = 1;
  const TempFolderProvider provider(root(), hooks());
  EXPECT_EQ(provider.parent_folder_sys_path(), path("shared/.quarnsync-" + std::to_string(::geteuid())));
}

TEST_F(TempFolderProviderTest, AFileInTheWayIsMovedAsideAndStaleContentEmptied) {
  on_target_volume({"temp"});
  test_support::TempDir outside;
  const fs::path precious = outside.write("precious.txt", "keep");
  dir_.write("temp/.quarnsync", "a file of the user");
  {
    test_support::LogCapture capture;
    const TempFolderProvider provider(root(), hooks());
    EXPECT_TRUE(capture.contains("temp_folder_provider took 1 retries before it determined " + path("temp/.quarnsync") +
                                 " was good to go"));
    EXPECT_TRUE(capture.contains("temp_folder_provider is using the following sys_path: " + path("temp/.quarnsync") + "."));
    EXPECT_EQ(provider.parent_folder_sys_path(), path("temp/.quarnsync"));
    EXPECT_EQ(test_support::file_contents(dir_ / "temp" / ".quarnsync (old)"), "a file of the user");
    EXPECT_EQ(sleeps_, std::vector<double>{0.3});
  }

  // Left over from the last run: files, folders and links; the links' targets stay.
  dir_.write("temp/.quarnsync/stale/deep/file", "x");
  dir_.write("temp/.quarnsync/stale.txt", "x");
  fs::create_symlink(precious, dir_ / "temp" / ".quarnsync" / "link");
  fs::create_directory_symlink(outside.path(), dir_ / "temp" / ".quarnsync" / "folder-link");
  const TempFolderProvider provider(root(), hooks());
  EXPECT_TRUE(test_support::names_in(dir_ / "temp" / ".quarnsync").empty());
  EXPECT_EQ(test_support::file_contents(precious), "keep");
}

TEST_F(TempFolderProviderTest, OnlyAPrivateFolderOfThisUserIsUsed) {
  // Only root can make a folder that belongs to another user.
  const bool as_root = ::geteuid() == 0;
  on_target_volume(as_root ? std::vector<std::string>{"tmpdir", "temp", "tmp"} : std::vector<std::string>{"tmpdir", "tmp"});
  test_support::TempDir outside;
  fs::create_directory_symlink(outside.path(), dir_ / "tmpdir" / ".quarnsync");
  if (as_root) {
    fs::create_directories(dir_ / "temp" / ".quarnsync");
    ASSERT_EQ(::chown(path("temp/.quarnsync").c_str(), 65534, 65534), 0);
  }
  fs::create_directories(dir_ / "tmp" / ".quarnsync");
  ::chmod(path("tmp/.quarnsync").c_str(), 0755);

  const TempFolderProvider provider(root(), hooks());
  EXPECT_EQ(provider.parent_folder_sys_path(), path("tmp/.quarnsync")) << "a link and a folder of another user are skipped";
  EXPECT_EQ(mode_of(dir_ / "tmp" / ".quarnsync"), 0700u) << "our own folder is made private";
  EXPECT_TRUE(fs::is_symlink(dir_ / "tmpdir" / ".quarnsync"));
  EXPECT_TRUE(test_support::names_in(outside.path()).empty()) << "nothing made through the link";
  EXPECT_TRUE(sleeps_.empty()) << "no retries for folders that can never be ours";
}

TEST_F(TempFolderProviderTest, TemporaryFoldersAreUniqueAndRemovedOnLeaving) {
  on_target_volume({"temp"});
  const TempFolderProvider provider(root(), hooks());
  std::string first_path;
  {
    const TempFolder first = provider.new_temp_folder(".pkg");
    const TempFolder second = provider.new_temp_folder(".pkg");
    first_path = first.sys_path();
    const std::string name = fs::path(first.sys_path()).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.pkg")))
        << name;
    EXPECT_EQ(fs::path(first.sys_path()).parent_path(), dir_ / "temp" / ".quarnsync");
    EXPECT_NE(first.sys_path(), second.sys_path());
    EXPECT_EQ(mode_of(first.sys_path()), 0700u);
    std::ofstream(fs::path(first.sys_path()) / "content") << "x";
  }
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(test_support::names_in(dir_ / "temp" / ".quarnsync").empty());

  std::string thrown_path;
  try {
    const TempFolder folder = provider.new_temp_folder();
    thrown_path = folder.sys_path();
    fs::create_directories(fs::path(folder.sys_path()) / "a" / "b");
    throw std::runtime_error("the block failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(thrown_path.empty());
  EXPECT_FALSE(fs::exists(thrown_path)) << "removed when the block throws";

  std::string kept;
  { kept = provider.new_temp_folder("", /*clean_on_exit=*/false).sys_path(); }
  EXPECT_TRUE(fs::is_directory(kept));
}

TEST_F(TempFolderProviderTest, AVanishedParentIsMadeAgainButALinkInItsPlaceIsRefused) {
  on_target_volume({"temp"});
  const TempFolderProvider provider(root(), hooks());
  fs::remove_all(dir_ / "temp" / ".quarnsync");
  { EXPECT_TRUE(fs::is_directory(provider.new_temp_folder().sys_path())); }
  EXPECT_EQ(mode_of(dir_ / "temp" / ".quarnsync"), 0700u);

  test_support::TempDir outside;
  fs::remove_all(dir_ / "temp" / ".quarnsync");
  fs::create_directory_symlink(outside.path(), dir_ / "temp" / ".quarnsync");
  EXPECT_EQ(test_support::fs_error_kind_raised([&] { (void)provider.new_temp_folder(); }),
            FSErrorKind::TempFolderCreationError);
  EXPECT_TRUE(test_support::names_in(outside.path()).empty());
}

TEST_F(TempFolderProviderTest, WithoutAWorkingCandidateEveryTemporaryFolderFails) {
  // Places where no folder can be made, each tried five times.
  const std::vector<std::string> places = {"/proc", "/proc/sys", "/proc/tty", "/proc/bus"};
  on_target_volume({});
  for (const auto& place : places) devices_[place] = 1;
  locations_.reset();
  locations_.emplace("app.sync_temp_folder_locations", ConfigValue::text_list(places));
  test_support::LogCapture capture;
  const TempFolderProvider provider(root(), hooks());
  EXPECT_EQ(provider.parent_folder_sys_path(), std::nullopt);
  EXPECT_EQ(provider.local_os_fs(), nullptr);
  EXPECT_EQ(sleeps_.size(), 16u);
  EXPECT_THAT(capture.messages(),
              ::testing::ElementsAre(
                  "temp_folder_provider was unable to initialize a parent_sys_path. Tried 4 locations. "
                  "sys_path_on_target_volume: " + root(),
                  "temp_folder_provider exception N-2: sys_path=/proc/sys/.quarnsync, ex=[Errno 2] No such file or "
                  "directory: '/proc/sys/.quarnsync'.",
                  "temp_folder_provider exception N-1: sys_path=/proc/tty/.quarnsync, ex=[Errno 2] No such file or "
                  "directory: '/proc/tty/.quarnsync'.",
                  "temp_folder_provider exception N-0: sys_path=/proc/bus/.quarnsync, ex=[Errno 2] No such file or "
                  "directory: '/proc/bus/.quarnsync'."));
  try {
    (void)provider.new_temp_folder();
    FAIL() << "no error";
  } catch (const TempFolderCreationError& error) {
    EXPECT_EQ(error.kind(), FSErrorKind::TempFolderCreationError);
    EXPECT_EQ(std::string(error.what()), "Unable to create sync temp folder: " + root() + ".");
  }
}

}  // namespace
}  // namespace quarn
