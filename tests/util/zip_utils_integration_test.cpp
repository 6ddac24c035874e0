// Archives with more entries than the classic ZIP format can count (65535), which need the 64-bit
// extensions, through a real folder of that many files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "util/zip_utils.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

TEST(ZipManyEntries, MoreThan65535EntriesRoundTrip) {
  constexpr int kFiles = 65600;
  test_support::TempDir dir;
  fs::create_directories(dir / "src" / "sub");
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = (dir / "src" / "sub" / ("f" + std::to_string(i))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    if (i % 1000 == 0) {
      ASSERT_EQ(::write(fd, "x", 1), 1);
    }
    ::close(fd);
  }
  const std::string zip_path = (dir / "many.zip").string();
  archive((dir / "src").string(), zip_path);
  ASSERT_TRUE(is_valid_zip_file(zip_path));

  int error = 0;
  zip_t* opened = zip_open(zip_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  ASSERT_NE(opened, nullptr) << error;
  EXPECT_EQ(zip_get_num_entries(opened, 0), kFiles + 1);  // the files and the folder "sub/"
  zip_discard(opened);

  extract_folder(zip_path, (dir / "dst").string());
  std::size_t extracted = 0;
  for (const auto& entry : fs::directory_iterator(dir / "dst" / "sub")) {
    (void)entry;
    ++extracted;
  }
  EXPECT_EQ(extracted, static_cast<std::size_t>(kFiles));
  EXPECT_EQ(fs::file_size(dir / "dst" / "sub" / "f65000"), 1u);
}

}  // namespace
}  // namespace quarn
