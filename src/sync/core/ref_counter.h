// Which pieces of work (tracking numbers) still concern each item: the item status tracker counts
// an item as in progress while at least one does.
//
// Every component of a tracking number, as its tracking tuple, references a uid; the count of a
// uid is the number of tuples that reference it. When one share of a split change finishes while
// the change was started unsplit, the unsplit reference is handed over to the other shares, so the
// uid stays referenced until the last share is done; a share that was started on another item
// then references both, and its end releases both.
//
// Not synchronised: the item status tracker serialises every call under its tracking lock. Uids
// are opaque, comparable and hashable (the tracker uses local native ids).
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn {

template <typename Uid, typename Hash = std::hash<Uid>>
class RefCounter {
 public:
  RefCounter() = default;
  RefCounter(const RefCounter&) = delete;
  RefCounter& operator=(const RefCounter&) = delete;

  bool is_empty() const { return tuples_by_uid_.empty() && uids_by_tuple_.empty(); }

  // One reference of the uid per component. A component that is referenced already refuses the
  // whole number (ValueError "Cannot start the same tracking number more than once").
  void add_ref(const TrackingNumber& tracking_number, const Uid& uid) {
    const auto tuples = tracking_number.decomposed_component_tracking_numbers();
    for (const TrackingTuple& tuple : tuples) {
      quarn_verify<ValueError>().false_(uids_by_tuple_.contains(tuple),
                                        "Cannot start the same tracking number more than once");
    }
    for (const TrackingTuple& tuple : tuples) reference(tuple, uid);
  }

  // Drops the references of the number's components; returns the uids whose count went to zero.
  std::vector<Uid> remove_ref(const TrackingNumber& tracking_number) {
    std::vector<Uid> released;
    for (const TrackingTuple& tuple : tracking_number.decomposed_component_tracking_numbers()) {
      if (auto held = uids_by_tuple_.find(tuple); held != uids_by_tuple_.end()) {
        std::vector<Uid> uids = std::move(held->second);
        uids_by_tuple_.erase(held);
        for (Uid& uid : uids) {
          if (unreference(tuple, uid)) released.push_back(std::move(uid));
        }
      } else if (tuple.split_of_n != 0) {
        hand_over_to_siblings(tuple);
      }
    }
    return released;
  }

  std::size_t ref_count(const Uid& uid) const {
    auto tuples = tuples_by_uid_.find(uid);
    return tuples == tuples_by_uid_.end() ? 0 : tuples->second.size();
  }

  // Moves every reference of the original uid to the new one.
  void replace_uid(const Uid& original_uid, const Uid& new_uid) {
    auto found = tuples_by_uid_.find(original_uid);
    if (found == tuples_by_uid_.end() || original_uid == new_uid) return;
    Tuples tuples = std::move(found->second);
    tuples_by_uid_.erase(found);
    for (const TrackingTuple& tuple : tuples) {
      std::erase(uids_by_tuple_[tuple], original_uid);
      reference(tuple, new_uid);
    }
  }

 private:
  using Tuples = std::unordered_set<TrackingTuple>;

  void reference(const TrackingTuple& tuple, const Uid& uid) {
    std::vector<Uid>& uids = uids_by_tuple_[tuple];
    if (std::find(uids.begin(), uids.end(), uid) == uids.end()) uids.push_back(uid);
    tuples_by_uid_[uid].insert(tuple);
  }

  // Drops the tuple from the uid's references; whether that was the uid's last one.
  bool unreference(const TrackingTuple& tuple, const Uid& uid) {
    auto tuples = tuples_by_uid_.find(uid);
    if (tuples == tuples_by_uid_.end()) return false;
    tuples->second.erase(tuple);
    if (!tuples->second.empty()) return false;
    tuples_by_uid_.erase(tuples);
    return true;
  }

  // The first share of a split to finish while its unsplit component is still referenced: the
  // other shares take over that reference (the finishing share is not added). A share that already
  // references another item (the split's work went to two items) then references both.
  void hand_over_to_siblings(const TrackingTuple& finished_share) {
    auto unsplit = uids_by_tuple_.find(tracking_number::original_unsplit_tuple(finished_share));
    if (unsplit == uids_by_tuple_.end()) return;
    const TrackingTuple unsplit_tuple = unsplit->first;
    std::vector<Uid> uids = std::move(unsplit->second);
    uids_by_tuple_.erase(unsplit);
    const std::vector<TrackingTuple> siblings = tracking_number::sibling_split_tuples(finished_share);
    for (const Uid& uid : uids) {
      for (const TrackingTuple& sibling : siblings) reference(sibling, uid);
      unreference(unsplit_tuple, uid);  // never the last one: the siblings hold it (a malformed share aside)
    }
  }

  std::unordered_map<Uid, Tuples, Hash> tuples_by_uid_;
  // Mostly one uid per tuple; two when a split's shares concern different items.
  std::unordered_map<TrackingTuple, std::vector<Uid>> uids_by_tuple_;
};

}  // namespace quarn
