// Which pieces of work (tracking numbers) still concern each item: the item status tracker counts
// an item as in progress while at least one does.
//
// Every component of a tracking number, as its tracking tuple, references one uid; the count of a
// uid is the number of tuples that reference it. When one share of a split change finishes while
// the change was started unsplit, the unsplit reference is handed over to the other shares, so the
// uid stays referenced until the last share is done.
//
// Not synchronised: the item status tracker serialises every call under its tracking lock. Uids
// are opaque, comparable and hashable (the tracker uses local native ids).
#pragma once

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

  bool is_empty() const { return tuples_by_uid_.empty() && uid_by_tuple_.empty(); }

  // One reference of the uid per component. A component that is referenced already refuses the
  // whole number (ValueError "Cannot start the same tracking number more than once").
  void add_ref(const TrackingNumber& tracking_number, const Uid& uid) {
    const auto tuples = tracking_number.decomposed_component_tracking_numbers();
    for (const TrackingTuple& tuple : tuples) {
      quarn_verify<ValueError>().false_(uid_by_tuple_.contains(tuple),
                                        "Cannot start the same tracking number more than once");
    }
    for (const TrackingTuple& tuple : tuples) reference(tuple, uid);
  }

  // Drops the references of the number's components; returns the uids whose count went to zero.
  std::vector<Uid> remove_ref(const TrackingNumber& tracking_number) {
    std::vector<Uid> released;
    for (const TrackingTuple& tuple : tracking_number.decomposed_component_tracking_numbers()) {
      if (auto held = uid_by_tuple_.find(tuple); held != uid_by_tuple_.end()) {
        Uid uid = std::move(held->second);
        uid_by_tuple_.erase(held);
        auto tuples = tuples_by_uid_.find(uid);
        tuples->second.erase(tuple);
        if (tuples->second.empty()) {
          tuples_by_uid_.erase(tuples);
          released.push_back(std::move(uid));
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
    if (found == tuples_by_uid_.end()) return;
    Tuples tuples = std::move(found->second);
    tuples_by_uid_.erase(found);
    for (const TrackingTuple& tuple : tuples) reference(tuple, new_uid);
  }

 private:
  using Tuples = std::unordered_set<TrackingTuple>;

  void reference(const TrackingTuple& tuple, const Uid& uid) {
    uid_by_tuple_.insert_or_assign(tuple, uid);
    tuples_by_uid_[uid].insert(tuple);
  }

  // The first share of a split to finish while its unsplit component is still referenced: the
  // other shares take over that reference (the finishing share is not added).
  void hand_over_to_siblings(const TrackingTuple& finished_share) {
    auto unsplit = uid_by_tuple_.find(tracking_number::original_unsplit_tuple(finished_share));
    if (unsplit == uid_by_tuple_.end()) return;
    const TrackingTuple unsplit_tuple = unsplit->first;
    Uid uid = std::move(unsplit->second);
    uid_by_tuple_.erase(unsplit);
    for (const TrackingTuple& sibling : tracking_number::sibling_split_tuples(finished_share)) reference(sibling, uid);
    auto tuples = tuples_by_uid_.find(uid);
    tuples->second.erase(unsplit_tuple);
    if (tuples->second.empty()) tuples_by_uid_.erase(tuples);  // only for a malformed share
  }

  std::unordered_map<Uid, Tuples, Hash> tuples_by_uid_;
  std::unordered_map<TrackingTuple, Uid> uid_by_tuple_;
};

}  // namespace quarn
