// The latest sequence id the cloud scanner has seen per cloud native id (quarn id, item type) and
// per lock native id (lock id, LOCK; the value is then LOCK_CREATE 0 or LOCK_DESTROY 1). Reports
// whose sequence id is not newer than the one known are stale and dropped.
//
// Owned by the cloud scanner; starts from the sequence ids the cloud monitor state store kept.
// Used by the monitor thread and, through the echo-back registration, by executor threads. Every
// operation runs under the scanner's sequence-id lock (`lock()`, a leaf lock shared with the
// scanner's echo-back queues); a caller holding that lock must not call the map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "util/lock_rank.h"
#include "util/native_id.h"

namespace quarn {

class NativeIDToSequenceIDMap final {
 public:
  using Map = std::unordered_map<QuarnNativeID, std::int64_t>;

  explicit NativeIDToSequenceIDMap(Map initial = {},
                                   std::shared_ptr<RankedMutex> lock = std::make_shared<RankedMutex>(LockLevel::leaf));
  NativeIDToSequenceIDMap(const NativeIDToSequenceIDMap&) = delete;
  NativeIDToSequenceIDMap& operator=(const NativeIDToSequenceIDMap&) = delete;

  std::optional<std::int64_t> get(const QuarnNativeID& native_id) const;
  void set(const QuarnNativeID& native_id, std::int64_t sequence_id);
  // Stores the id and answers true when none is known or it is greater than the known one;
  // otherwise changes nothing and answers false.
  bool update_to_later_sequence_id(const QuarnNativeID& native_id, std::int64_t sequence_id);
  std::size_t size() const;

  const std::shared_ptr<RankedMutex>& lock() const { return lock_; }

 private:
  const std::shared_ptr<RankedMutex> lock_;
  Map map_;  // guarded by *lock_
};

}  // namespace quarn
