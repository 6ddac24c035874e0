// The problem and ignored entries of items, per side, under each side's own native ids: the part of
// the item status tracker's state that says why an item does not sync.
//
// - Ignored: per adapter, native id -> one `ProblemInstance` (no failure side). A new one replaces
//   the old.
// - Problems: per adapter, native id -> (simple tracking number -> `ProblemInstance`). A simple
//   tracking number is the first component of an event's tracking number, so one item holds one
//   problem per piece of work that failed on it.
//
// Not synchronised: the item status tracker calls it under its tracking lock only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/native_id.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {

// One reason why an item is a problem or ignored.
struct ProblemInstance {
  std::string item_status_reason;                // an `ItemStatusReason` value
  std::int64_t timestamp = 0;                    // whole seconds since the epoch when the entry was made
  std::optional<std::string> failure_fs_name;    // the side where the failure happened ("Local", "Quarn")

  bool operator==(const ProblemInstance&) const = default;
};

// (status, entries): IGNORED with the ignored entry, or PROBLEM with the problem entries.
struct ItemStatusAndReasons {
  int item_sync_status = 0;
  std::vector<ProblemInstance> entries;
};

class ProblemAndIgnoredItems {
 public:
  using Clock = std::function<std::int64_t()>;

  // `now`: whole seconds since the epoch.
  ProblemAndIgnoredItems(std::string local_adapter_id, std::string quarn_adapter_id, Clock now);
  ProblemAndIgnoredItems(const ProblemAndIgnoredItems&) = delete;
  ProblemAndIgnoredItems& operator=(const ProblemAndIgnoredItems&) = delete;

  // A status other than PROBLEM and IGNORED is refused with `ValueError`; an unknown adapter with
  // `KeyError`.
  void add_item(const TrackingNumber& tracking_number, const NativeID& native_id, std::string_view adapter_id,
                int item_sync_status, std::string_view item_status_reason,
                const std::optional<std::string>& failure_fs_name);
  // The problem entries of every component of the number; when there was none, the ignored entry
  // (a warning when there was neither).
  void remove_item(const TrackingNumber& tracking_number, const NativeID& native_id, std::string_view adapter_id);
  void remove_all_item_info(const NativeID& native_id, std::string_view adapter_id);

  std::vector<ProblemInstance> get_ignored_info(const NativeID& native_id, std::string_view adapter_id) const;
  std::vector<ProblemInstance> get_problem_info(const NativeID& native_id, std::string_view adapter_id) const;
  std::optional<ItemStatusAndReasons> get_status_and_reason(const NativeID& native_id,
                                                            std::string_view adapter_id) const;

  // (adapter id, native id, entries) of every item with problems: of one adapter, or of both (no
  // value).
  struct ProblemItem {
    std::string adapter_id;
    NativeID native_id;
    std::vector<ProblemInstance> entries;
  };
  std::vector<ProblemItem> problem_items(const std::optional<std::string>& adapter_id = std::nullopt) const;

  // The problems move to the new id; the ignored entry of the old id goes.
  void replace_native_id(const NativeID& original_native_id, const NativeID& new_native_id,
                         std::string_view adapter_id);

 private:
  struct Side {
    std::unordered_map<NativeID, ProblemInstance> ignored;
    std::unordered_map<NativeID, std::map<TrackingNumber::Component, ProblemInstance>> problems;
  };
  Side& side(std::string_view adapter_id);
  const Side& side(std::string_view adapter_id) const;

  std::string local_adapter_id_;
  std::string quarn_adapter_id_;
  Clock now_;
  Side local_;
  Side quarn_;
};

}  // namespace quarn
