// A generated tree for the benches of local walks: `top_folders` folders of 100 folders of 20 small
// files (50 give 100k files in 5k folders), below QUARN_BENCH_DIR or the system's temporary
// folder, removed at the end. With `keep_paths` it remembers every file's path below the root.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn::bench {

class BenchTree {
 public:
  static constexpr int kFoldersPerTopFolder = 100;
  static constexpr int kFilesPerFolder = 20;

  BenchTree(int top_folders, bool keep_paths) : top_folders_(top_folders) {
    const char* dir = std::getenv("QUARN_BENCH_DIR");
    const std::filesystem::path parent = dir != nullptr && *dir != '\0' ? dir : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "quarn-tree-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    for (int t = 0; t < top_folders_; ++t) {
      const std::string top = "top-" + std::to_string(t);
      std::filesystem::create_directory(root_ / top);
      for (int f = 0; f < kFoldersPerTopFolder; ++f) {
        const std::string folder = top + "/folder-" + std::to_string(f);
        std::filesystem::create_directory(root_ / folder);
        for (int i = 0; i < kFilesPerFolder; ++i) {
          const std::string path = folder + "/file-" + std::to_string(i) + ".txt";
          const int fd = ::open((root_ / path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0 || ::write(fd, "content", 7) != 7) std::abort();
          ::close(fd);
          if (keep_paths) paths_.push_back(path);
        }
      }
    }
  }
  ~BenchTree() { std::filesystem::remove_all(root_); }
  BenchTree(const BenchTree&) = delete;
  BenchTree& operator=(const BenchTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::vector<std::string>& paths() const { return paths_; }
  // Every item below the root.
  std::int64_t items() const {
    return top_folders_ + static_cast<std::int64_t>(top_folders_) * kFoldersPerTopFolder * (1 + kFilesPerFolder);
  }

 private:
  int top_folders_;
  std::filesystem::path root_;
  std::vector<std::string> paths_;
};

}  // namespace quarn::bench
