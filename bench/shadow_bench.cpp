// Memory and build time of a side's logical item shadow (the shadow, its states and the native-id
// map) for a tree of N items, one folder to every 20 files, file names of 23 characters.
//
// BM_LocalShadow / BM_QuarnShadow build the side's logical item shadow and report
// "bytes_per_item": the heap the shadow holds after the build divided by N (glibc's count of
// allocated bytes, malloc's own headers included). Their floors build the same items as the
// side's item states (what the last-sync item store hands out for them) in a plain vector.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conf/configuration.h"
#include "sync/adapter/local_native_state.h"
#include "sync/adapter/quarn_native_state.h"
#include "sync/core/item_state.h"
#include "sync/monitor/logical_item_shadow.h"

namespace {

using namespace quarn;

// Items come in cycles of 21: one folder, then its 20 files. The item count N includes the
// folders, so N = 100,000 means 4,762 folders and 95,238 files.
constexpr std::int64_t kFilesPerFolder = 20;

// Callers subtract two readings, and the type is unsigned, so the later reading must not be the
// smaller one.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The modulo keeps the number at six digits, so the name stays at 23 characters and fits the
// buffer. That is longer than the usual standard libraries store inside a string object, so a file
// name costs an allocation of its own. Names repeat after a million items, but never within one
// folder.
std::string file_name(std::int64_t i) {
  char name[32];
  std::snprintf(name, sizeof(name), "IMG_20260316_%06lld.jpg", static_cast<long long>(i % 1000000));
  return name;
}
std::string folder_name(std::int64_t i) { return "Folder " + std::to_string(i); }
// No hash is computed: the product is padded with zeros to the 40 hex digits of a SHA-1, and the
// 41st byte takes the terminator. Item 1 gives 32 zeros and then "9e3779b1".
std::string sha1_of(std::int64_t i) {
  char text[41];
  std::snprintf(text, sizeof(text), "%040llx", static_cast<unsigned long long>(i * 2654435761ULL));
  return text;
}

// Item i: a folder when i % (kFilesPerFolder + 1) == 0, else a file in the latest folder.
bool is_folder(std::int64_t i) { return i % (kFilesPerFolder + 1) == 0; }
// Gives the index of the parent, with -1 for the root. Item 45 has remainder 3, so its parent is
// folder 42; folder 42 itself gives -1. A parent's index is always below its child's, so building
// in index order adds parents first.
std::int64_t parent_of(std::int64_t i) { return is_folder(i) ? -1 : i - i % (kFilesPerFolder + 1); }

// A negative index is the root, with number 1; items start at 1000, so they can't collide with it.
// For files the third field is the same value that local_state sets as content_created_at; folders
// have none.
LocalNativeID local_id(std::int64_t i) {
  if (i < 0) return LocalNativeID{1, NativeItemType::FOLDER, std::nullopt};
  if (is_folder(i)) return LocalNativeID{static_cast<std::uint64_t>(1000 + i), NativeItemType::FOLDER, std::nullopt};
  return LocalNativeID{static_cast<std::uint64_t>(1000 + i), NativeItemType::FILE, 17'000'000'000'000'000 + i * 131};
}
// The root is "0" and items count up from 100000000000, so their ids are 12 digits long and
// distinct from the root's.
QuarnNativeID quarn_id(std::int64_t i) {
  if (i < 0) return QuarnNativeID("0", ItemType::FOLDER);
  return QuarnNativeID(std::to_string(100'000'000'000 + i), is_folder(i) ? ItemType::FOLDER : ItemType::FILE);
}

// The parent's id is computed afresh from its index and equals the one the parent's own state
// carries: item 45 points to number 1042, which is folder 42.
NativeStatePtr local_state(std::int64_t i) {
  const bool folder = is_folder(i);
  return LocalNativeState::make({.native_id = local_id(i),
                                 .item_type = folder ? ItemType::FOLDER : ItemType::FILE,
                                 .parent_native_id = local_id(parent_of(i)),
                                 .name = folder ? folder_name(i) : file_name(i),
                                 .size = folder ? 0 : 4096 + i,
                                 .is_deleted = false,
                                 .syncability = ItemSyncability::initialize_with_reason(ItemSyncability::SYNCABLE),
                                 .content_created_at = 17'000'000'000'000'000 + i * 131,
                                 .content_updated_at = folder ? 0 : 17'000'000'000'000'000 + i * 977,
                                 .attributes = LocalNativeState::EMPTY_ATTRIBUTES});
}

// Folders carry neither size nor checksum, so the memory per item reflects the mix of 20 files to
// one folder.
NativeStatePtr quarn_state(std::int64_t i) {
  const bool folder = is_folder(i);
  return QuarnNativeState::make({.native_id = quarn_id(i),
                                 .item_type = folder ? ItemType::FOLDER : ItemType::FILE,
                                 .parent_native_id = quarn_id(parent_of(i)),
                                 .name = folder ? folder_name(i) : file_name(i),
                                 .size = folder ? std::nullopt : std::optional<std::int64_t>(4096 + i),
                                 .is_deleted = false,
                                 .syncability = ItemSyncability::initialize_with_reason(ItemSyncability::SYNCABLE),
                                 .checksum = folder ? std::nullopt : std::optional<std::string>(sha1_of(i)),
                                 .owner_id = std::string("31415926"),
                                 .lock_state = std::nullopt});
}

// Uses index -1, the same id that parent_of leads to for folders, so they hang below this state.
// It has no parent itself.
NativeStatePtr local_root() {
  return LocalNativeState::make({.native_id = local_id(-1), .item_type = ItemType::FOLDER, .name = "", .size = 0,
                                 .is_deleted = false, .content_created_at = 0, .content_updated_at = 0,
                                 .attributes = LocalNativeState::EMPTY_ATTRIBUTES});
}
// Unlike the folders of quarn_state, the root is given a size and a checksum.
NativeStatePtr quarn_root() {
  return QuarnNativeState::make({.native_id = quarn_id(-1), .item_type = ItemType::FOLDER, .name = "", .size = 0,
                                 .is_deleted = false, .checksum = std::string(), .owner_id = std::string("31415926")});
}

// The root's state is made by the caller, before the first heap reading, so it isn't counted.
// `make_mapper` is called after that reading, so the native-id map is.
template <typename MakeMapper, typename MakeState>
void build_shadow(benchmark::State& state, MakeMapper make_mapper, NativeStatePtr root, MakeState make_state,
                  bool local_ids) {
  const std::int64_t n = state.range(0);
  double bytes_per_item = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto shadow = std::make_unique<LogicalItemShadow>(make_mapper());
    shadow->update_native_state_in_logical_item_shadow(root);
    for (std::int64_t i = 0; i < n; ++i) {
      // States are made one at a time inside the timed loop, so their construction is part of the
      // build time, as it is in the floor. Moving the state in leaves no reference here, and only
      // what the shadow keeps remains on the heap.
      NativeStatePtr item = make_state(i);
      if (local_ids) {
        shadow->create_and_assign_id_for_native_state_in_logical_item_shadow(std::move(item));
      } else {
        shadow->update_native_state_in_logical_item_shadow(std::move(item));
      }
    }
    // Must be read while the shadow is still alive. Growth of 80,000,000 bytes over 100,000 items
    // would report 800.
    bytes_per_item = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
    benchmark::DoNotOptimize(shadow.get());
    // Tearing down the shadow is kept out of the build time.
    state.PauseTiming();
    shadow.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_item"] = bytes_per_item;
}

// The same measurement as build_shadow, with a vector in place of the shadow. Nothing is reserved,
// so the vector's regrowth is part of the time.
template <typename MakeItem>
void build_item_states(benchmark::State& state, MakeItem make_item) {
  const std::int64_t n = state.range(0);
  double bytes_per_item = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto items = std::make_unique<std::vector<std::shared_ptr<const ItemState>>>();
    for (std::int64_t i = 0; i < n; ++i) items->push_back(make_item(i));
    bytes_per_item = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
    benchmark::DoNotOptimize(items.get());
    state.PauseTiming();
    items.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_item"] = bytes_per_item;
}

void BM_LocalShadow(benchmark::State& state) {
  build_shadow(
      state, [] { return std::make_unique<LocalNativeIDItemIDMapper>(); }, local_root(), local_state, true);
}
// Item ids start at 1, and the second id is 0 for every item, whatever folder it lies in.
void BM_LocalShadow_Floor(benchmark::State& state) {
  build_item_states(state, [](std::int64_t i) { return local_state(i)->to_item_state(LocalItemID(i + 1), LocalItemID(0)); });
}
void BM_QuarnShadow(benchmark::State& state) {
  build_shadow(
      state, [] { return std::make_unique<QuarnNativeIDItemIDMapper>(); }, quarn_root(), quarn_state, false);
}
void BM_QuarnShadow_Floor(benchmark::State& state) {
  build_item_states(state, [](std::int64_t i) { return quarn_state(i)->to_item_state(std::nullopt, std::nullopt); });
}

// Constructed before main, so whatever the first call for the shared configuration sets up falls
// outside both the times and the heap readings.
struct ConfigurationLoaded {
  ConfigurationLoaded() { Configuration::get_shared_instance(); }
} configuration_loaded;

// One iteration means one build per run, so the reported bytes come from that build alone; the
// library would otherwise repeat it to fill its minimum time.
BENCHMARK(BM_LocalShadow)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LocalShadow_Floor)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuarnShadow)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuarnShadow_Floor)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
