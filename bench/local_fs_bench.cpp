// Reading the file information records of a tree, as the local scanner does for every item, against
// the floor of one plain lstat per item of the same tree; and walking the tree through the rooted
// file system against a plain readdir walk.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/local_os_fs/local_os_fs.h"

namespace quarn {
namespace {

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

class BenchTree {
 public:
  BenchTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-fs-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    for (int f = 0; f < kFolders; ++f) {
      std::string folder = "folder-" + std::to_string(f);
      std::filesystem::create_directory(root_ / folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::string path = folder + "/file-" + std::to_string(i) + ".txt";
        std::ofstream(root_ / path) << "content";
        paths_.push_back(path);
      }
    }
  }
  ~BenchTree() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::filesystem::path root_;
  std::vector<std::string> paths_;
};

BenchTree& tree() {
  static BenchTree* instance = new BenchTree;
  return *instance;
}

void BM_FileInfoRecords(benchmark::State& state) {
  LocalOSFS local_os_fs(tree().root().string());
  for (auto _ : state) {
    for (const auto& path : tree().paths()) {
      benchmark::DoNotOptimize(local_os_fs.extended_api().get_file_info_from_path(path));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tree().paths().size()));
}
BENCHMARK(BM_FileInfoRecords)->Unit(benchmark::kMillisecond);

void BM_RawLstat(benchmark::State& state) {
  std::vector<std::string> sys_paths;
  for (const auto& path : tree().paths()) sys_paths.push_back((tree().root() / path).string());
  for (auto _ : state) {
    for (const auto& sys_path : sys_paths) {
      struct stat st {};
      benchmark::DoNotOptimize(::lstat(sys_path.c_str(), &st));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sys_paths.size()));
}
BENCHMARK(BM_RawLstat)->Unit(benchmark::kMillisecond);

void BM_RootedWalk(benchmark::State& state) {
  OSFS osfs(tree().root().string());
  for (auto _ : state) benchmark::DoNotOptimize(osfs.walk());
}
BENCHMARK(BM_RootedWalk)->Unit(benchmark::kMillisecond);

void raw_walk(const std::string& folder, std::size_t& count) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++count;
    if (entry->d_type == DT_DIR) raw_walk(folder + "/" + name, count);
  }
  ::closedir(dir);
}

void BM_RawWalk(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t count = 0;
    raw_walk(tree().root().string(), count);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_RawWalk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarn

BENCHMARK_MAIN();
