// The drive mode's memory of what the event feed said lately: per cloud item, the latest scanned
// item the feed produced, for a bounded time (`qfd.recent_olvec_event_cache.time_bound`, 300 s on
// the monotonic clock). A folder listing answered from a replica that lags behind the feed lists an
// older state of a child; the listing then takes the cached item in its place, or drops the child
// (see quarn_folder_scan_buffer.h).
//
//   RecentOlvecEventCache cache(codec);          // loads the table recent_olvec_item
//   cache.store(native_id, item);                // a newer sequence id replaces, and goes to the end
//   if (auto recent = cache.look_up(native_id))  // only while recent enough
//
// Entries are kept in the order they were stored (a replaced entry moves to the end), so stale ones
// are evicted from the front: every store evicts, a look-up only ignores a stale entry. An item
// without a sequence id never replaces a cached one.
//
// Persisted whole by `persist_to_db`, inside the caller's transaction of the cloud monitor state
// store (the store's family must be open): every row is deleted and one row written per entry,
// with the entry's age in seconds (cache_duration_time). Loading sets each entry's time to now
// minus its saved age, so an entry ages across a restart by its saved age only.
//
// Owned by the drive mode's cloud monitor (shared with its scanner). `store` and `look_up` run on
// the monitor thread, `persist_to_db` on the thread that persists the monitor state (under the
// state store's lock, inside its database transaction). `mutex_` guards the entries and the dirty
// flag; it is the innermost lock (a plain mutex: it is taken while the database lock is held, which
// ranks last), and nothing is taken under it: rows are read before it and written after it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "sync/scanner/quarn/quarn_scanned_item.h"
#include "util/linked_hash_map.h"

namespace quarn {

class RecentOlvecEventCache final {
 public:
  static constexpr std::string_view kTimeBoundKey = "qfd.recent_olvec_event_cache.time_bound";

  // `time_bound` none: the configuration key. `clock`: seconds on a monotonic clock (default the
  // process's monotonic counter). Reads the table.
  explicit RecentOlvecEventCache(std::shared_ptr<const QuarnNativeStateRowCodec> codec,
                                 std::optional<double> time_bound = std::nullopt,
                                 std::function<double()> clock = {});
  RecentOlvecEventCache(const RecentOlvecEventCache&) = delete;
  RecentOlvecEventCache& operator=(const RecentOlvecEventCache&) = delete;

  // The cached item while its entry is recent enough, else null.
  QuarnScannedItemPtr look_up(const QuarnNativeID& native_id) const;
  // Keeps `item` unless a cached one has at least its sequence id; then evicts stale entries.
  void store(const QuarnNativeID& native_id, QuarnScannedItemPtr item);

  // Whether the entries changed since the last `persist_to_db` (or the load).
  bool is_dirty() const;
  void persist_to_db();

  std::size_t size() const;
  double time_bound() const { return time_bound_; }

 private:
  struct Entry {
    QuarnScannedItemPtr item;
    double cached_at = 0;
  };
  bool is_recent_locked(const Entry& entry, double now) const { return now - entry.cached_at < time_bound_; }
  void evict_stale_locked(double now);
  void load();

  const std::shared_ptr<const QuarnNativeStateRowCodec> codec_;
  const double time_bound_;
  const std::function<double()> clock_;
  mutable std::mutex mutex_;
  LinkedHashMap<QuarnNativeID, Entry> entries_;  // guarded by mutex_, oldest first
  bool dirty_ = false;                           // guarded by mutex_
};

}  // namespace quarn
