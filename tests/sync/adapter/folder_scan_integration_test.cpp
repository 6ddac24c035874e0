// The local walk on a tree of 10k entries (100 folders of 99 files): every item once, breadth
// first, each entry examined once, and the walk's own count of what it asked of the system. Run
// under `strace -c -e trace=statx,openat,getdents64,close` this test also shows the system calls
// per entry (one statx) and per folder, between the two marker calls of `access`.
#include "sync/adapter/folder_scan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/configuration_fixture.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

class FolderScanLargeTreeTest : public test_support::ConfigurationTest {};

TEST_F(FolderScanLargeTreeTest, TenThousandEntriesAreEachReadOnceFolderByFolder) {
  test_support::TempDir dir;
  constexpr int kFolders = 100;
  constexpr int kFilesPerFolder = 99;
  for (int f = 0; f < kFolders; ++f) {
    const std::filesystem::path folder = dir / ("folder-" + std::to_string(f));
    std::filesystem::create_directory(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      const int fd = ::open((folder / ("file-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  LocalOSFS fs(dir.path().string());
  // Marks the walk in a system-call trace (`strace -f -e trace=access,statx,openat,getdents64,close`).
  [[maybe_unused]] int marker = ::access("/quarn-walk-begins", F_OK);
  FolderScan scan("", std::nullopt, std::nullopt, fs);
  std::set<std::string> seen;
  bool files_started = false;
  while (auto entry = scan.next()) {
    if (entry->path.empty()) continue;  // the root
    EXPECT_TRUE(seen.insert(entry->path).second) << entry->path;
    const bool is_file = !entry->file_info.is_directory;
    if (is_file) files_started = true;
    EXPECT_FALSE(files_started && !is_file) << "every folder of the first level comes before any file: " << entry->path;
  }
  marker = ::access("/quarn-walk-ends", F_OK);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kFolders * (1 + kFilesPerFolder)));
  EXPECT_EQ(scan.counters().entries_examined, static_cast<std::uint64_t>(kFolders * (1 + kFilesPerFolder)));
  EXPECT_EQ(scan.counters().folders_listed, static_cast<std::uint64_t>(kFolders + 1));
}

}  // namespace
}  // namespace quarn
