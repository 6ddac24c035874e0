// The benches' big trees, made by a seeded generator: `files` files in folders of
// `files_per_folder`, the folders grouped `folders_per_top` to a top folder
// ("top-000/folder-000/file-00000.bin"; 100,000 files make 5,000 folders in 50 top folders), each
// file's size drawn between `min_size` and `max_size` bytes and its content noise, both from the
// seed: the same shape and seed give the same tree, byte for byte.
//
//   const auto plan = plan_tree({.files = tree_files_setting()});
//   write_tree(root, plan);
//
// QUARN_BENCH_TREE_FILES sets the number of files of a run (100,000 by default; a quick run uses
// 10,000).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "noise.h"

namespace quarn::bench {

struct TreeShape {
  std::int64_t files = 100'000;
  int files_per_folder = 20;
  int folders_per_top = 100;
  std::uint32_t min_size = 1024;
  std::uint32_t max_size = 16 * 1024;
  std::uint64_t seed = 1;
  bool top_folders = true;  // false: the folders straight below the root ("folder-000/...")
};

struct PlannedFile {
  std::string path;  // relative to the tree's root
  std::uint64_t size = 0;
  std::uint64_t content_seed = 0;
};

struct TreePlan {
  std::vector<std::string> folders;  // relative to the root, each after its parent
  std::vector<PlannedFile> files;
  std::uint64_t bytes = 0;
};

// The number of files of a run's big tree: QUARN_BENCH_TREE_FILES, else 100,000.
inline std::int64_t tree_files_setting() {
  const char* text = std::getenv("QUARN_BENCH_TREE_FILES");
  if (text == nullptr || *text == '\0') return 100'000;
  const long long files = std::strtoll(text, nullptr, 10);
  return files > 0 ? files : 100'000;
}

// The folders and files of `shape`, without touching the disk.
inline TreePlan plan_tree(const TreeShape& shape) {
  TreePlan plan;
  std::uint64_t state = 0x2545F4914F6CDD1DULL ^ (shape.seed * 0x9E3779B97F4A7C15ULL);
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::uint64_t span = shape.max_size >= shape.min_size ? shape.max_size - shape.min_size + 1ULL : 1ULL;
  plan.files.reserve(static_cast<std::size_t>(shape.files));
  std::string folder;
  for (std::int64_t i = 0; i < shape.files; ++i) {
    if (i % shape.files_per_folder == 0) {
      const std::int64_t index = i / shape.files_per_folder;
      const std::int64_t top = index / shape.folders_per_top;
      if (!shape.top_folders) {
        folder = fmt::format("folder-{:03}", index);
      } else {
        if (index % shape.folders_per_top == 0) plan.folders.push_back(fmt::format("top-{:03}", top));
        folder = fmt::format("top-{:03}/folder-{:03}", top, index % shape.folders_per_top);
      }
      plan.folders.push_back(folder);
    }
    PlannedFile file;
    file.path = fmt::format("{}/file-{:05}.bin", folder, i);
    file.size = shape.min_size + next() % span;
    file.content_seed = next();
    plan.bytes += file.size;
    plan.files.push_back(std::move(file));
  }
  return plan;
}

// Makes the plan's folders and files below `root` (which exists).
inline void write_tree(const std::filesystem::path& root, const TreePlan& plan) {
  for (const std::string& folder : plan.folders) std::filesystem::create_directory(root / folder);
  for (const PlannedFile& file : plan.files) write_noise_file(root / file.path, file.size, file.content_seed);
}

}  // namespace quarn::bench
