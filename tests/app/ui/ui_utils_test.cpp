/*
 * Checks the small lookup helpers that turn a file name into the name of its type image, an
 * adapter id into its side, and a dialog mode into its bits. Tables of inputs and expected results
 * drive two of the tests, and each expectation prints its input when it fails. The image lookup
 * also depends on the disk, so its folder cases run over a temporary sync root and one test runs
 * without any.
 */
#include "app/ui/ui_utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sync_root_fixture.h"

namespace quarn::ui {
namespace {

class FileTypeImageTest : public test_support::SyncRootTest {};

TEST_F(FileTypeImageTest, TheExtensionNamesTheImageWhenOneExists) {
  struct Case {
    std::string filename;
    std::string image;
  };
  const std::vector<Case> cases = {
      {"Report.PDF", "pdf"},
      {"notes.txt", "txt"},
      {"archive.tar.gz", "generic"},  // the extension is gz, which has no image
      {"backup.rar-155", "rar-155"},
      {"Slides.gPresentation", "gpresentation"},
      {"README", "generic"},
      {".zip", "generic"},         // the only dot is the first character: no extension
      {"..zip", "generic"},
      {".hidden.png", "png"},
      {"trailing.", "generic"},
      {"", "generic"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_type_image_name_for_filename(c.filename), c.image) << c.filename;
}

TEST_F(FileTypeImageTest, AnExistingFolderWithoutAnImageOfItsOwnGetsTheFolderImage) {
  std::filesystem::create_directories(root_ / "Projects" / "Plans");
  write("Projects/readme", "x");
  EXPECT_EQ(file_type_image_name_for_filename("Plans", std::string("Projects/Plans")), "generic-folder");
  EXPECT_EQ(file_type_image_name_for_filename("Plans"), "generic");  // without a path
  EXPECT_EQ(file_type_image_name_for_filename("readme", std::string("Projects/readme")), "generic");  // a file
  EXPECT_EQ(file_type_image_name_for_filename("Gone", std::string("Projects/Gone")), "generic");
  // The path climbs out of the sync root, so the answer is the plain image, not the folder image.
  EXPECT_EQ(file_type_image_name_for_filename("x", std::string("../outside")), "generic");  // leaves the root
  // An extension with an image wins over the folder test.
  std::filesystem::create_directories(root_ / "Album.png");
  EXPECT_EQ(file_type_image_name_for_filename("Album.png", std::string("Album.png")), "png");
}

TEST(FileTypeImageWithoutSyncRootTest, APathIsNotLookedUpWithoutASyncFolder) {
  EXPECT_EQ(file_type_image_name_for_filename("Plans", std::string("Plans")), "generic");
}

TEST(SideTest, AdapterIdsNameTheirSide) {
  struct Case {
    std::string id;
    bool local;
    bool quarn;
  };
  // In the rows that match, the lower-case prefix starts the id and a digit follows it. "quarn_7x"
  // still matches, so text after that digit does no harm, while "local_x1" fails at its first
  // character.
  const std::vector<Case> cases = {
      {"local_12", true, false}, {"local_0", true, false},  {"quarn_7", false, true}, {"quarn_101", false, true},
      {"local_", false, false},  {"quarn_", false, false},  {"local_x1", false, false}, {"Local_2", false, false},
      {"", false, false},        {"quarn_7x", false, true}, {"xlocal_2", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_fs(c.id), c.local) << c.id;
    EXPECT_EQ(is_quarn_fs(c.id), c.quarn) << c.id;
  }
}

TEST(OpenDialogModeTest, ModesCombineTheirBits) {
  // 5 is 4 + 1 and 6 is 4 + 2: both share bit 4 and differ in the low bits, which tell folders
  // from files.
  EXPECT_EQ(OpenDialogMode::MULTIPLE_FOLDERS, 5);
  EXPECT_EQ(OpenDialogMode::MULTIPLE_FILES, 6);
  EXPECT_TRUE(OpenDialogMode::is_file_mode(OpenDialogMode::MULTIPLE_FILES));
  EXPECT_TRUE(OpenDialogMode::is_multiple_mode(OpenDialogMode::MULTIPLE_FILES));
  EXPECT_FALSE(OpenDialogMode::is_folder_mode(OpenDialogMode::MULTIPLE_FILES));
  EXPECT_FALSE(OpenDialogMode::is_multiple_mode(OpenDialogMode::SINGLE_FOLDER));
}

}  // namespace
}  // namespace quarn::ui
