// File information of a tree of 100k files in 5k folders (50 folders of 100 folders of 20 files),
// as the local scan reads it, against plain C walks of the same tree.
//
//   BM_TreeFileInfo          every item's file information record, folder by folder
//                            (OSFSExt::get_folder_file_infos, breadth first from the root)
//   BM_TreeFileInfo_Floor    opendir/readdir with one statx per entry relative to the open folder
//   BM_FileInfoByPath        the record of each file from its path (get_file_info_from_path)
//   BM_FileInfoByPath_Floor  one statx per file on its absolute path
//   BM_RootedWalk            OSFS::walk of the tree (names only)
//   BM_RootedWalk_Floor      opendir/readdir over the tree, recursing into folders by d_type
//
//   QUARN_BENCH_DIR=/var/tmp build/release/bench/local_fs_bench   (default: system temp folder)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_tree.h"
#include "platform/local_os_fs/local_os_fs.h"

namespace quarn {
namespace {

constexpr int kTopFolders = 50;
constexpr int kFoldersPerTopFolder = 100;
constexpr int kFilesPerFolder = 20;
constexpr std::int64_t kItems = kTopFolders + kTopFolders * kFoldersPerTopFolder +
                                static_cast<std::int64_t>(kTopFolders) * kFoldersPerTopFolder * kFilesPerFolder;
constexpr unsigned kStatxFields = STATX_BASIC_STATS | STATX_BTIME;

using bench::BenchTree;

BenchTree* g_tree = nullptr;

// ---- Whole tree, every record ------------------------------------------------------------------

void BM_TreeFileInfo(benchmark::State& state) {
  LocalOSFS local_os_fs(g_tree->root().string());
  const OSFSExt& extended = local_os_fs.extended_api();
  for (auto _ : state) {
    std::int64_t items = 0;
    std::deque<std::string> fringe{""};
    while (!fringe.empty()) {
      const std::string folder = std::move(fringe.front());
      fringe.pop_front();
      for (const FolderEntryFileInfo& entry : extended.get_folder_file_infos(folder)) {
        benchmark::DoNotOptimize(entry.info.native_id);
        if (entry.info.is_directory) fringe.push_back(folder.empty() ? entry.name : folder + "/" + entry.name);
        ++items;
      }
    }
    if (items != kItems) state.SkipWithError("items missed");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TreeFileInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

// One statx per entry of the folder open at `fd` (which this closes), into its folders too.
std::int64_t statx_walk(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) std::abort();
  std::int64_t items = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct statx stx {};
    if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kStatxFields, &stx) != 0) std::abort();
    benchmark::DoNotOptimize(stx.stx_ino);
    ++items;
    if (S_ISDIR(stx.stx_mode)) {
      const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) std::abort();
      items += statx_walk(child);
    }
  }
  ::closedir(dir);
  return items;
}

void BM_TreeFileInfo_Floor(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ::open(g_tree->root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) std::abort();
    if (statx_walk(fd) != kItems) state.SkipWithError("items missed");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TreeFileInfo_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- One record from a path --------------------------------------------------------------------

void BM_FileInfoByPath(benchmark::State& state) {
  LocalOSFS local_os_fs(g_tree->root().string());
  const OSFSExt& extended = local_os_fs.extended_api();
  for (auto _ : state) {
    for (const auto& path : g_tree->paths()) benchmark::DoNotOptimize(extended.get_file_info_from_path(path));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_tree->paths().size()));
}
BENCHMARK(BM_FileInfoByPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileInfoByPath_Floor(benchmark::State& state) {
  // The absolute paths are made in the loop, as the project's side makes them from relative paths.
  const std::string root = g_tree->root().string();
  for (auto _ : state) {
    for (const auto& path : g_tree->paths()) {
      const std::string sys_path = root + "/" + path;
      struct statx stx {};
      benchmark::DoNotOptimize(
          ::statx(AT_FDCWD, sys_path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kStatxFields, &stx));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(g_tree->paths().size()));
}
BENCHMARK(BM_FileInfoByPath_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Names only --------------------------------------------------------------------------------

void BM_RootedWalk(benchmark::State& state) {
  OSFS osfs(g_tree->root().string());
  for (auto _ : state) benchmark::DoNotOptimize(osfs.walk());
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_RootedWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void readdir_walk(const std::string& folder, std::int64_t& count) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++count;
    if (entry->d_type == DT_DIR) readdir_walk(folder + "/" + std::string(name), count);
  }
  ::closedir(dir);
}

void BM_RootedWalk_Floor(benchmark::State& state) {
  for (auto _ : state) {
    std::int64_t count = 0;
    readdir_walk(g_tree->root().string(), count);
    if (count != kItems) state.SkipWithError("items missed");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_RootedWalk_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quarn::bench::BenchTree tree(quarn::kTopFolders, /*keep_paths=*/true);
  quarn::g_tree = &tree;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
