// Cost per change of putting a cloud listing that is not parent-first in order: N changes of a
// fresh tree (eight subfolders and twenty files to every folder) arrive in random order and go
// through the cloud side's reorderer, each waiting for its parent until the parent is released.
//
// BM_ReorderRandomParentOrder feeds the shuffled listing to `NativeItemChangeReOrderer`; its floor
// applies the same listing, parent-first, to a plain shadow with the same tree-rule check per item
// (what the listing costs when it needs no reordering). Run for 100k and 1M changes: the ratio and
// the time per item ("items_per_second") at both sizes show how the cost grows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sync/adapter/quarn_native_state.h"
#include "sync/core/fs_shadow.h"
#include "sync/pipeline/native_item_change_re_orderer.h"
#include "util/tracking_number/tracking_number.h"

namespace {

using namespace quarn;

constexpr std::int64_t kFilesPerFolder = 20;
constexpr std::int64_t kSubfoldersPerFolder = 8;

const QuarnNativeID kRoot("0", ItemType::FOLDER);

struct Listing {
  NativeStatePtr root;
  std::vector<NativeStatePtr> parent_first;
  std::vector<NativeStatePtr> shuffled;
};

NativeStatePtr state(const QuarnNativeID& id, std::optional<QuarnNativeID> parent, std::string name, bool folder) {
  return QuarnNativeState::make({.native_id = id,
                                 .item_type = folder ? ItemType::FOLDER : ItemType::FILE,
                                 .parent_native_id = parent,
                                 .name = std::move(name),
                                 .size = folder ? std::nullopt : std::optional<std::int64_t>(4096),
                                 .is_deleted = false,
                                 .syncability = ItemSyncability::initialize_with_reason(ItemSyncability::SYNCABLE),
                                 .checksum = folder ? std::nullopt : std::optional<std::string>("0123456789abcdef"),
                                 .owner_id = "owner",
                                 .lock_state = std::nullopt});
}

// Folder k (k >= 1) lies in folder (k - 1) / 8 (folder 0 in the root); each folder holds 20 files.
const Listing& listing(std::int64_t count) {
  static std::map<std::int64_t, Listing> listings;
  auto found = listings.find(count);
  if (found != listings.end()) return found->second;
  Listing made;
  made.root = state(kRoot, std::nullopt, "", true);
  const std::int64_t folders = count / (kFilesPerFolder + 1) + 1;
  auto folder_id = [](std::int64_t k) { return QuarnNativeID("d" + std::to_string(k), ItemType::FOLDER); };
  for (std::int64_t k = 0; k < folders && static_cast<std::int64_t>(made.parent_first.size()) < count; ++k) {
    const QuarnNativeID parent = k == 0 ? kRoot : folder_id((k - 1) / kSubfoldersPerFolder);
    made.parent_first.push_back(state(folder_id(k), parent, "Folder " + std::to_string(k), true));
    for (std::int64_t f = 0; f < kFilesPerFolder && static_cast<std::int64_t>(made.parent_first.size()) < count; ++f) {
      made.parent_first.push_back(state(QuarnNativeID("f" + std::to_string(k * kFilesPerFolder + f), ItemType::FILE),
                                        folder_id(k), "IMG_" + std::to_string(f) + ".jpg", false));
    }
  }
  made.shuffled = made.parent_first;
  std::mt19937_64 random(20260316);
  std::shuffle(made.shuffled.begin(), made.shuffled.end(), random);
  return listings.emplace(count, std::move(made)).first->second;
}

FSShadow shadow_with_root(const Listing& items) {
  FSShadow shadow;
  shadow.update_with_native_state(items.root);
  return shadow;
}

// Every item went through, and the rate counts them.
void report(benchmark::State& state, std::size_t through, std::size_t expected) {
  if (through != expected) state.SkipWithError("not every change went through");
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(expected));
}

void BM_ReorderRandomParentOrder(benchmark::State& state) {
  tracking_number::configure(12);
  const Listing& items = listing(state.range(0));
  std::size_t released = 0;
  for (auto _ : state) {
    NativeItemChangeReOrderer reorderer("quarn_3", shadow_with_root(items),
                                        ReordererOptions{.buffer_wait_time = 180.0, .clock = [] { return 1.0; },
                                                         .random_seed = 1});
    released = 0;
    for (const NativeStatePtr& item : items.shuffled) {
      released += reorderer.ordered_changes(std::make_shared<NativeItemChange>(item)).size();
    }
    benchmark::DoNotOptimize(released);
  }
  report(state, released, items.shuffled.size());
}

void BM_ReorderRandomParentOrder_Floor(benchmark::State& state) {
  tracking_number::configure(12);
  const Listing& items = listing(state.range(0));
  std::size_t applied = 0;
  for (auto _ : state) {
    FSShadow shadow = shadow_with_root(items);
    applied = 0;
    for (const NativeStatePtr& item : items.parent_first) {
      auto change = std::make_shared<NativeItemChange>(item);
      if (!shadow.check_consistency_with_shadow(*change->new_native_state())) {
        shadow.update_with_native_state(change->new_native_state());
        ++applied;
      }
    }
    benchmark::DoNotOptimize(applied);
  }
  report(state, applied, items.parent_first.size());
}

BENCHMARK(BM_ReorderRandomParentOrder)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReorderRandomParentOrder_Floor)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
