// The benches' own helpers: the seeded generator of their big trees, the plain walk that is their
// floor, and the readers of a process's figures in /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/plain_walk.h"
#include "bench/process_figures.h"
#include "bench/tree_generator.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"

namespace quarn::bench {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so two missing files would compare equal.
// The tree test checks each file's size before it compares contents.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TreeGeneratorTest, AHundredThousandFilesMakeFiveThousandFoldersInFiftyTopFolders) {
  const TreePlan plan = plan_tree({.files = 100'000});
  ASSERT_EQ(plan.files.size(), 100'000u);
  // 5,000 folders of 20 files, at 100 folders for each of 50 top folders, plus the 50 top folders
  // themselves, make 5,050. A top folder comes before its subfolders in the list. Folder numbers
  // start again in each top folder, while file numbers run on through the whole tree.
  EXPECT_EQ(plan.folders.size(), 5'050u);
  EXPECT_EQ(plan.folders.front(), "top-000");
  EXPECT_EQ(plan.folders[1], "top-000/folder-000");
  EXPECT_EQ(plan.folders.back(), "top-049/folder-099");
  EXPECT_EQ(plan.files.front().path, "top-000/folder-000/file-00000.bin");
  EXPECT_EQ(plan.files.back().path, "top-049/folder-099/file-99999.bin");
  std::set<std::string> paths;
  std::uint64_t bytes = 0;
  for (const PlannedFile& file : plan.files) {
    paths.insert(file.path);
    bytes += file.size;
    ASSERT_GE(file.size, 1024u);
    ASSERT_LE(file.size, 16u * 1024u);
  }
  // The set drops repeated paths, so equal counts mean that no two files share one.
  EXPECT_EQ(paths.size(), plan.files.size());
  EXPECT_EQ(bytes, plan.bytes);
}

TEST(TreeGeneratorTest, TheSameSeedGivesTheSameTreeAndAnotherSeedAnother) {
  const TreePlan first = plan_tree({.files = 500, .seed = 7});
  const TreePlan again = plan_tree({.files = 500, .seed = 7});
  const TreePlan other = plan_tree({.files = 500, .seed = 8});
  std::vector<std::uint64_t> first_sizes, again_sizes, other_sizes;
  for (const auto& file : first.files) first_sizes.push_back(file.size);
  for (const auto& file : again.files) again_sizes.push_back(file.size);
  for (const auto& file : other.files) other_sizes.push_back(file.size);
  EXPECT_EQ(first_sizes, again_sizes);
  EXPECT_NE(first_sizes, other_sizes);
  // The seed changes the sizes but not the folder layout.
  EXPECT_EQ(first.folders, other.folders);
}

TEST(TreeGeneratorTest, FoldersStraightBelowTheRootWithoutTopFolders) {
  // 2,000 files at 200 a folder make ten folders, 000 to 009, with nothing above them.
  const TreePlan plan = plan_tree({.files = 2000, .files_per_folder = 200, .top_folders = false});
  EXPECT_EQ(plan.folders.size(), 10u);
  EXPECT_EQ(plan.folders.front(), "folder-000");
  EXPECT_EQ(plan.files.back().path, "folder-009/file-01999.bin");
}

TEST(TreeGeneratorTest, TheWrittenTreeHasThePlannedSizesAndTheSameBytesEachTime) {
  test_support::TempDir dir;
  // 90 is not a multiple of 20, so the folders cannot all be full.
  const TreePlan plan = plan_tree({.files = 90, .files_per_folder = 20, .folders_per_top = 2, .seed = 3});
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  write_tree(dir / "a", plan);
  write_tree(dir / "b", plan);
  for (const PlannedFile& file : plan.files) {
    // file_size throws when the file is missing, so this also checks that each planned file was
    // written.
    ASSERT_EQ(fs::file_size(dir / "a" / file.path), file.size) << file.path;
    ASSERT_EQ(file_text(dir / "a" / file.path), file_text(dir / "b" / file.path)) << file.path;
  }
  // Equal bytes in both copies would also hold for a constant filling, so two files of one tree
  // must differ within their first 64 bytes.
  EXPECT_NE(file_text(dir / "a" / plan.files[0].path).substr(0, 64), file_text(dir / "a" / plan.files[1].path).substr(0, 64));
  // The plain walk sees every folder and file once.
  const PlainWalkResult walked = plain_statx_walk(dir / "a");
  EXPECT_FALSE(walked.failed);
  // The starting folder itself is not counted.
  EXPECT_EQ(walked.items, static_cast<std::int64_t>(plan.folders.size() + plan.files.size()));
  EXPECT_TRUE(plain_statx_walk(dir / "missing").failed);
}

TEST(TreeGeneratorTest, TheSettingSizesTheTree) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t files;
  };
  // An unset, empty or non-numeric setting falls back to 100,000 files.
  for (const Case& c : {Case{std::nullopt, 100'000}, Case{"10000", 10'000}, Case{"", 100'000}, Case{"none", 100'000}}) {
    test_support::ScopedEnvironmentVariable setting("QUARN_BENCH_TREE_FILES", c.value);
    EXPECT_EQ(tree_files_setting(), c.files) << c.value.value_or("(unset)");
  }
}

TEST(ProcessFiguresTest, StatusLinesGiveTheirKibibytes) {
  // The name must match up to the colon: "V" finds nothing, although several lines begin with it,
  // and the short "Vm" line must not answer for a longer name. "Name" is there but has no number
  // to give, and "VmSwap" has no line.
  const std::string status = "Name:\tquarn-sync-cli\nVmPeak:\t  900 kB\nVmHWM:\t  123456 kB\nVmRSS:\t   65432 kB\nVm:\t1 kB\n";
  struct Case {
    const char* field;
    std::optional<std::uint64_t> kib;
  };
  for (const Case& c : {Case{"VmHWM", 123456}, Case{"VmRSS", 65432}, Case{"VmPeak", 900}, Case{"VmSwap", std::nullopt},
                        Case{"Name", std::nullopt}, Case{"V", std::nullopt}}) {
    EXPECT_EQ(status_kib(status, c.field), c.kib) << c.field;
  }
}

TEST(ProcessFiguresTest, StatGivesUserAndSystemTicksWhateverTheCommandName) {
  struct Case {
    std::string stat;
    std::optional<std::uint64_t> ticks;
  };
  // In /proc/<pid>/stat the state is field 3, and user and system time are fields 14 and 15. This
  // text fills fields 3 to 13, so the two numbers appended next are the ticks to be added.
  const std::string fields_3_to_13 = "S 1 2 3 4 5 6 7 8 9 10 ";
  // The first case gives 150 + 25 = 175. A command name may itself contain spaces and parentheses,
  // so the fields are counted from the last closing parenthesis, which gives 7 + 8 = 15 in the
  // second. A line that ends too early, has no command name or has a non-number among the ticks
  // gives no value rather than a partial sum.
  for (const Case& c : {
           Case{"42 (quarn-sync-cli) " + fields_3_to_13 + "150 25 0 0 20 0", 175},
           Case{"42 (a) b (c)) " + fields_3_to_13 + "7 8 0", 15},
           Case{"42 (short) S 1 2", std::nullopt},
           Case{"no command name", std::nullopt},
           Case{"42 (x) " + fields_3_to_13 + "x 1 0", std::nullopt},
       }) {
    EXPECT_EQ(stat_cpu_ticks(c.stat), c.ticks) << c.stat;
  }
}

TEST(ProcessFiguresTest, ARunningProcessHasFiguresAndAnEndedOneNone) {
  const auto own = read_process_figures(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->peak_rss_kib, 0u);
  // The peak can never be below the present size, so this would catch the two figures being
  // swapped.
  EXPECT_GE(own->peak_rss_kib, own->rss_kib);
  // No process has the id -1, so there is nothing to read and the result is empty.
  EXPECT_FALSE(read_process_figures(-1).has_value());
}

}  // namespace
}  // namespace quarn::bench
