/*
 * Keeps, in memory, the reasons why items fail or are left out of the sync, with an ignored table
 * and a problem table for each adapter. Adapter ids are turned into a pair of tables by side(),
 * which throws on an unknown id before a caller has changed anything. Adding to one table leaves
 * the other alone, so an item can be in both at once, and get_status_and_reason() settles which
 * one counts. The getters return copies, so their results stay valid when entries change later.
 */
#include "sync/core/problem_and_ignored_items.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "log/log.h"
#include "sync/core/item_status_reason.h"

namespace quarn {

ProblemAndIgnoredItems::ProblemAndIgnoredItems(std::string local_adapter_id, std::string quarn_adapter_id, Clock now)
    : local_adapter_id_(std::move(local_adapter_id)), quarn_adapter_id_(std::move(quarn_adapter_id)), now_(std::move(now)) {}

// Reuses the const lookup so that the id comparison exists once. The cast only takes off the const
// added in the same expression, as this overload runs on a non-const object.
ProblemAndIgnoredItems::Side& ProblemAndIgnoredItems::side(std::string_view adapter_id) {
  return const_cast<Side&>(static_cast<const ProblemAndIgnoredItems&>(*this).side(adapter_id));
}

const ProblemAndIgnoredItems::Side& ProblemAndIgnoredItems::side(std::string_view adapter_id) const {
  if (adapter_id == local_adapter_id_) return local_;
  if (adapter_id == quarn_adapter_id_) return quarn_;
  throw KeyError(fmt::format("Unknown adapter id {}", adapter_id));
}

void ProblemAndIgnoredItems::add_item(const TrackingNumber& tracking_number, const NativeID& native_id,
                                      std::string_view adapter_id, int item_sync_status,
                                      std::string_view item_status_reason,
                                      const std::optional<std::string>& failure_fs_name) {
  // Checked before the adapter lookup, so a call with both a wrong status and an unknown adapter
  // ends in the ValueError.
  if (item_sync_status != ItemSyncStatus::PROBLEM && item_sync_status != ItemSyncStatus::IGNORED) {
    throw ValueError(fmt::format("Only problem and ignored items can be added, not status {}", item_sync_status));
  }
  Side& entries = side(adapter_id);
  if (item_sync_status == ItemSyncStatus::IGNORED) {
    // The failure side passed in is dropped here, since ignored entries carry none. Problems the
    // item already has are kept.
    entries.ignored.insert_or_assign(native_id, ProblemInstance{std::string(item_status_reason), now_(), std::nullopt});
    return;
  }
  // Keyed by the first component, which must exist. A number with components 7 and 9 is stored
  // under 7, and a later problem of the same item whose number also starts with 7 replaces it,
  // timestamp included.
  entries.problems[native_id].insert_or_assign(tracking_number.components().front(),
                                               ProblemInstance{std::string(item_status_reason), now_(), failure_fs_name});
}

void ProblemAndIgnoredItems::remove_item(const TrackingNumber& tracking_number, const NativeID& native_id,
                                         std::string_view adapter_id) {
  Side& entries = side(adapter_id);
  bool removed = false;
  if (auto problems = entries.problems.find(native_id); problems != entries.problems.end()) {
    for (TrackingNumber::Component component : tracking_number.components()) {
      // The erase stands left of the || so that it runs for every component; with `removed` first,
      // short-circuiting would stop erasing after the first hit. A number with components 7 and 9
      // thus clears the problems stored under 7 and under 9.
      removed = problems->second.erase(component) > 0 || removed;
    }
    // An item without problems must not keep an empty inner map, or problem_items() would list it
    // with no entries.
    if (problems->second.empty()) entries.problems.erase(problems);
  }
  if (removed) return;
  if (entries.ignored.erase(native_id) > 0) return;
  QLOG_WARNING("Removed item was neither a problem nor ignored: native_id {}, adapter_id {}, tracking_number {}",
               native_id, adapter_id, tracking_number);
}

void ProblemAndIgnoredItems::remove_all_item_info(const NativeID& native_id, std::string_view adapter_id) {
  Side& entries = side(adapter_id);
  entries.ignored.erase(native_id);
  entries.problems.erase(native_id);
}

std::vector<ProblemInstance> ProblemAndIgnoredItems::get_ignored_info(const NativeID& native_id,
                                                                      std::string_view adapter_id) const {
  const Side& entries = side(adapter_id);
  auto found = entries.ignored.find(native_id);
  if (found == entries.ignored.end()) return {};
  return {found->second};
}

std::vector<ProblemInstance> ProblemAndIgnoredItems::get_problem_info(const NativeID& native_id,
                                                                      std::string_view adapter_id) const {
  const Side& entries = side(adapter_id);
  std::vector<ProblemInstance> problems;
  if (auto found = entries.problems.find(native_id); found != entries.problems.end()) {
    // The entries come in ascending order of their component, as the inner map is sorted, and not
    // in order of timestamp.
    for (const auto& [component, instance] : found->second) problems.push_back(instance);
  }
  return problems;
}

std::optional<ItemStatusAndReasons> ProblemAndIgnoredItems::get_status_and_reason(const NativeID& native_id,
                                                                                  std::string_view adapter_id) const {
  // Ignored wins over problem: an item in both tables reports only its ignored entry, and its
  // problems show up again once that entry is removed.
  if (auto ignored = get_ignored_info(native_id, adapter_id); !ignored.empty()) {
    return ItemStatusAndReasons{ItemSyncStatus::IGNORED, std::move(ignored)};
  }
  if (auto problems = get_problem_info(native_id, adapter_id); !problems.empty()) {
    return ItemStatusAndReasons{ItemSyncStatus::PROBLEM, std::move(problems)};
  }
  return std::nullopt;
}

std::vector<ProblemAndIgnoredItems::ProblemItem> ProblemAndIgnoredItems::problem_items(
    const std::optional<std::string>& adapter_id) const {
  std::vector<ProblemItem> items;
  for (const std::string* id : {&local_adapter_id_, &quarn_adapter_id_}) {
    // The given id is compared here and not looked up, so an unknown adapter yields an empty list
    // instead of a KeyError.
    if (adapter_id && *adapter_id != *id) continue;
    for (const auto& [native_id, problems] : side(*id).problems) {
      ProblemItem item{*id, native_id, {}};
      for (const auto& [component, instance] : problems) item.entries.push_back(instance);
      items.push_back(std::move(item));
    }
  }
  return items;
}

void ProblemAndIgnoredItems::replace_native_id(const NativeID& original_native_id, const NativeID& new_native_id,
                                               std::string_view adapter_id) {
  Side& entries = side(adapter_id);
  if (auto problems = entries.problems.find(original_native_id); problems != entries.problems.end()) {
    // Taken out and erased before the new id is looked up, because operator[] may insert and
    // rehash, which would invalidate the iterator. It also keeps the entries when both ids are
    // equal.
    auto moved = std::move(problems->second);
    entries.problems.erase(problems);
    // If the old id has components 3 and 5 and the new one has 5, the result holds the old 3 and
    // the new id's own 5; the old 5 is discarded with `moved`.
    entries.problems[new_native_id].merge(moved);  // problems the new id has already stay
  }
  entries.ignored.erase(original_native_id);
}

}  // namespace quarn
