#include "util/artwork/artwork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "os/file_attributes.h"
#include "support/configuration_fixture.h"
#include "support/machine_registry.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using test_support::TempDir;

class ArtworkTest : public test_support::ConfigurationTest {
 protected:
  void use_installation(const std::string& json) { registry_.set(json); }
  std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_;
  test_support::ScopedMachineRegistry registry_{dir_};
};

TEST_F(ArtworkTest, OnWritesTheSettingsFileAndOffRemovesIt) {
  auto root = dir_ / "Quarn Sync";
  std::filesystem::create_directory(root);
  use_installation(R"({"SOFTWARE\\Quarn\\QuarnSync": {"InstallPath": "/opt/quarn"}})");

  // Not on the main thread: the removal step refuses it.
  std::thread([&] { Artwork::set_root_folder_artwork(root.string(), true); }).join();
  auto ini = root / "desktop.ini";
  EXPECT_EQ(read(ini), "[.ShellClassInfo]\r\nIconFile=/opt/quarn/WindowsFolder.ico\r\nIconIndex=0");
  auto file_attributes = os::get_file_attributes(ini.string());
  auto folder_attributes = os::get_file_attributes(root.string());
  bool stored = (file_attributes & os::FILE_ATTRIBUTE_SYSTEM) != 0;
  if (stored) {
    EXPECT_EQ(file_attributes, os::FILE_ATTRIBUTE_HIDDEN | os::FILE_ATTRIBUTE_SYSTEM);
    EXPECT_EQ(folder_attributes, os::FILE_ATTRIBUTE_DIRECTORY | os::FILE_ATTRIBUTE_READONLY);
  }
  // Turning it on again replaces the file.
  std::thread([&] { Artwork::set_root_folder_artwork(root.string(), true, "Other.ico"); }).join();
  EXPECT_NE(read(ini).find("IconFile=/opt/quarn/Other.ico"), std::string::npos);

  std::thread([&] { Artwork::set_root_folder_artwork(root.string(), false); }).join();
  EXPECT_FALSE(std::filesystem::exists(ini));
  EXPECT_EQ(os::get_file_attributes(root.string()), os::FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(ArtworkTest, NothingWithoutAnInstallationFolderAndNeverThroughALink) {
  auto root = dir_ / "root";
  std::filesystem::create_directory(root);
  use_installation("{}");
  std::thread([&] { Artwork::set_root_folder_artwork(root.string(), true); }).join();
  EXPECT_FALSE(std::filesystem::exists(root / "desktop.ini"));

  // A link planted as desktop.ini is removed, not written through.
  use_installation(R"({"SOFTWARE\\Quarn\\QuarnSync": {"InstallPath": "/opt/quarn"}})");
  auto victim = dir_.write("victim.txt", "user data");
  std::filesystem::create_symlink(victim, root / "desktop.ini");
  std::thread([&] { Artwork::set_root_folder_artwork(root.string(), true); }).join();
  EXPECT_EQ(read(victim), "user data");
  EXPECT_FALSE(std::filesystem::is_symlink(root / "desktop.ini"));
}

}  // namespace
}  // namespace quarn
