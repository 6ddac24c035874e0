// For tests of the item status tracker and its readers: both sides of the engine as the monitors
// and the last-sync store would answer the tracker (a local tree, the local counterparts of cloud
// ids, the cloud monitor's paths, the store's paths), and a refresher that records the redraws the
// tracker asks for. Every answer takes the object's own mutex, as a shadow's lock would be taken.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/core/icon_overlay_refresher.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/monitor/logical_item_shadow.h"
#include "util/native_id.h"

namespace quarn::test_support {

inline constexpr const char* kLocal = "local_2";
inline constexpr const char* kQuarn = "quarn_3";

// Records the paths whose overlays the tracker asks to redraw, as if an overlay client listened.
class RecordingRefresher final : public IconOverlayRefresher {
 public:
  RecordingRefresher() : IconOverlayRefresher(std::string("/nonexistent/item_status.db")) {}
  bool item_redraws_wanted() const override { return true; }
  void refresh_overlay_for_path(std::string_view path) override {
    std::lock_guard lock(mutex_);
    paths_.emplace_back(path);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(paths_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

inline std::set<std::string> as_set(const std::vector<std::string>& paths) { return {paths.begin(), paths.end()}; }

// Both sides as the monitors and the last-sync store would answer: a local tree, the local
// counterparts of cloud ids, the cloud monitor's paths and the store's paths.
class Sides {
 public:
  void add_local(const LocalNativeID& id, std::optional<LocalNativeID> parent, std::string name) {
    std::lock_guard lock(mutex_);
    local_[id] = {parent, std::move(name)};
  }
  void move_local(const LocalNativeID& id, const LocalNativeID& new_parent) {
    std::lock_guard lock(mutex_);
    local_[id].first = new_parent;
  }
  void pair(const QuarnNativeID& quarn, const LocalNativeID& local) {
    std::lock_guard lock(mutex_);
    counterparts_[quarn] = local;
  }
  void set_quarn_path(const QuarnNativeID& quarn, std::string path) {
    std::lock_guard lock(mutex_);
    quarn_paths_[quarn] = std::move(path);
  }
  void set_lsis_path(const NativeID& id, std::string path) {
    std::lock_guard lock(mutex_);
    lsis_paths_[to_string(id)] = std::move(path);
  }

  ItemStatusTrackerArguments arguments(std::shared_ptr<IconOverlayRefresher> refresher) {
    ItemStatusTrackerArguments args;
    args.local_adapter_id = kLocal;
    args.quarn_adapter_id = kQuarn;
    args.native_id_translators[kLocal] = [](const NativeID& id) -> std::optional<LocalNativeID> {
      return std::get<LocalNativeID>(id);
    };
    args.native_id_translators[kQuarn] = [this](const NativeID& id) -> std::optional<LocalNativeID> {
      std::lock_guard lock(mutex_);
      auto found = counterparts_.find(std::get<QuarnNativeID>(id));
      if (found == counterparts_.end()) return std::nullopt;
      return found->second;
    };
    args.ancestor_ids_callback = [this](const LocalNativeID& id) {
      std::lock_guard lock(mutex_);
      std::vector<LocalNativeID> ancestors;
      auto item = local_.find(id);
      if (item == local_.end()) return ancestors;
      for (auto parent = item->second.first; parent; parent = local_.at(*parent).first) ancestors.push_back(*parent);
      return ancestors;
    };
    args.get_path_from_adapter_id_and_native_id = [this](std::string_view adapter,
                                                         const NativeID& id) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      if (adapter == kQuarn) {
        auto found = quarn_paths_.find(std::get<QuarnNativeID>(id));
        if (found == quarn_paths_.end()) return std::nullopt;
        return found->second;
      }
      auto item = local_.find(std::get<LocalNativeID>(id));
      if (item == local_.end()) return std::nullopt;
      std::vector<std::string> names;
      for (auto at = item; at->second.first; at = local_.find(*at->second.first)) names.push_back(at->second.second);
      std::string path;
      for (auto name = names.rbegin(); name != names.rend(); ++name) path += (path.empty() ? "" : "/") + *name;
      return path;
    };
    args.get_path_from_lsis_by_adapter_id_and_native_id = [this](std::string_view, const NativeID& id) {
      std::lock_guard lock(mutex_);
      auto found = lsis_paths_.find(to_string(id));
      if (found == lsis_paths_.end()) throw ItemNotFound(id);
      return found->second;
    };
    args.opposite_native_id_fs_adapter_translator =
        [this](std::string_view adapter, const NativeID& id) -> std::pair<std::optional<NativeID>, std::string> {
      std::lock_guard lock(mutex_);
      if (adapter == kQuarn) {
        auto found = counterparts_.find(std::get<QuarnNativeID>(id));
        if (found == counterparts_.end()) return {std::nullopt, kLocal};
        return {NativeID(found->second), kLocal};
      }
      for (const auto& [quarn, local] : counterparts_) {
        if (NativeID(local) == id) return {NativeID(quarn), kQuarn};
      }
      return {std::nullopt, kQuarn};
    };
    args.icon_overlay_refresher = std::move(refresher);
    args.now = [this] { return ++clock_; };
    return args;
  }

 private:
  std::mutex mutex_;
  std::map<LocalNativeID, std::pair<std::optional<LocalNativeID>, std::string>> local_;
  std::map<QuarnNativeID, LocalNativeID> counterparts_;
  std::map<QuarnNativeID, std::string> quarn_paths_;
  std::map<std::string, std::string> lsis_paths_;
  std::atomic<std::int64_t> clock_{1000};
};

// The tracker's arguments for a local side kept by a real logical item shadow (ancestors and paths
// asked of it under its own lock), with no cloud counterparts.
inline ItemStatusTrackerArguments shadow_arguments(const LogicalItemShadow& shadow,
                                                   std::shared_ptr<IconOverlayRefresher> refresher) {
  ItemStatusTrackerArguments args;
  args.local_adapter_id = kLocal;
  args.quarn_adapter_id = kQuarn;
  args.native_id_translators[kLocal] = [](const NativeID& id) -> std::optional<LocalNativeID> {
    return std::get<LocalNativeID>(id);
  };
  args.native_id_translators[kQuarn] = [](const NativeID&) -> std::optional<LocalNativeID> { return std::nullopt; };
  args.ancestor_ids_callback = [&shadow](const LocalNativeID& id) {
    std::vector<LocalNativeID> ancestors;
    try {
      for (const NativeID& ancestor : shadow.get_ancestor_ids_for_native_id(NativeID(id))) {
        ancestors.push_back(std::get<LocalNativeID>(ancestor));
      }
    } catch (const std::exception&) {
      ancestors.clear();
    }
    return ancestors;
  };
  args.get_path_from_adapter_id_and_native_id = [&shadow](std::string_view adapter,
                                                          const NativeID& id) -> std::optional<std::string> {
    if (adapter != kLocal) return std::nullopt;
    try {
      return shadow.get_path_for_native_id(id);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  args.get_path_from_lsis_by_adapter_id_and_native_id = [](std::string_view, const NativeID& id) -> std::string {
    throw ItemNotFound(id);
  };
  args.opposite_native_id_fs_adapter_translator = [](std::string_view adapter, const NativeID&) {
    return std::pair<std::optional<NativeID>, std::string>(std::nullopt, adapter == kLocal ? kQuarn : kLocal);
  };
  args.icon_overlay_refresher = std::move(refresher);
  return args;
}

}  // namespace quarn::test_support
