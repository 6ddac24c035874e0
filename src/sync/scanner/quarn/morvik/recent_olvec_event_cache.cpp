/*
 * Keeps the latest feed item per native id for a bounded time and carries it across restarts
 * through a table. store adds or replaces and then evicts from the front, look_up hides entries
 * that are too old, and persist_to_db and load translate between clock times and ages. Eviction
 * relies on the entries standing oldest first, which is why a replacement moves to the back. The
 * dirty flag tells whether the table is behind the entries.
 */
#include "sync/scanner/quarn/morvik/recent_olvec_event_cache.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "conf/configuration.h"
#include "desktop_utils/monotonic_counter.h"
#include "log/log.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {

namespace {

double configured_time_bound() {
  return Configuration::get_shared_instance().get_double(RecentOlvecEventCache::kTimeBoundKey);
}

}  // namespace

// The time bound is read once and stays fixed for the life of the cache. load runs in the body
// because it needs the codec and the clock, both set by then.
RecentOlvecEventCache::RecentOlvecEventCache(std::shared_ptr<const QuarnNativeStateRowCodec> codec,
                                             std::optional<double> time_bound, std::function<double()> clock)
    : codec_(std::move(codec)),
      time_bound_(time_bound ? *time_bound : configured_time_bound()),
      clock_(clock ? std::move(clock) : std::function<double()>(monotonic_counter)) {
  load();
}

QuarnScannedItemPtr RecentOlvecEventCache::look_up(const QuarnNativeID& native_id) const {
  std::lock_guard guard(mutex_);
  const Entry* entry = entries_.find(native_id);
  // The bound is exclusive: with 300 s, an entry aged 299 is returned and one aged 300 is not. The
  // stale entry stays in place, as this method does not evict.
  if (entry == nullptr || !is_recent_locked(*entry, clock_())) return nullptr;
  return entry->item;
}

void RecentOlvecEventCache::store(const QuarnNativeID& native_id, QuarnScannedItemPtr item) {
  if (!item) return;
  std::lock_guard guard(mutex_);
  const double now = clock_();
  if (const Entry* cached = entries_.find(native_id)) {
    const std::optional<std::int64_t>& old_sequence_id = cached->item->sequence_id();
    const std::optional<std::int64_t>& new_sequence_id = item->sequence_id();
    // With 5 cached, 6 replaces it, while 5, 4 or no id leave the entry alone, its time included,
    // so a repeated event does not prolong its life. A cached item without an id gives way to any
    // item with one.
    const bool newer = new_sequence_id && (!old_sequence_id || *new_sequence_id > *old_sequence_id);
    if (newer) {
      entries_.move_to_back(native_id, Entry{std::move(item), now});
      dirty_ = true;
    }
  } else {
    entries_.insert_or_assign(native_id, Entry{std::move(item), now});
    dirty_ = true;
  }
  evict_stale_locked(now);
}

void RecentOlvecEventCache::evict_stale_locked(double now) {
  // Stops at the first entry that is still recent, so the cost is that of the entries removed plus
  // one check.
  while (!entries_.empty() && !is_recent_locked(entries_.front().second, now)) {
    entries_.pop_front();
    dirty_ = true;
  }
}

bool RecentOlvecEventCache::is_dirty() const {
  std::lock_guard guard(mutex_);
  return dirty_;
}

std::size_t RecentOlvecEventCache::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

void RecentOlvecEventCache::persist_to_db() {
  std::vector<std::pair<QuarnScannedItemPtr, double>> rows;  // each item with its age
  {
    std::lock_guard guard(mutex_);
    const double now = clock_();
    evict_stale_locked(now);
    rows.reserve(entries_.size());
    for (const auto& [native_id, entry] : entries_) rows.emplace_back(entry.item, now - entry.cached_at);
    // Cleared together with the copy, under the same lock: a store that comes while the rows are
    // being written sets the flag again and is not overlooked.
    dirty_ = false;
  }
  const auto db = QuarnMonitorStateDBModel::db();
  // The table is emptied first so that entries evicted since the last write do not come back on
  // the next load.
  db->delete_rows("DELETE FROM recent_olvec_item", {});
  for (const auto& [item, age] : rows) {
    DBFields fields = scanned_item_columns_to_fields(scanned_item_to_columns(*item, *codec_));
    fields.emplace_back("cache_duration_time", DBValue(age));
    insert_or_replace_row(*db, "recent_olvec_item", fields);
  }
}

void RecentOlvecEventCache::load() {
  const auto rows = RecentOlvecEventCacheItemCurrentVersion::find_all();
  std::lock_guard guard(mutex_);
  const double now = clock_();
  for (const auto& row : rows) {
    QuarnScannedItemPtr item;
    try {
      item = columns_to_scanned_item(scanned_item_columns_from_row(row), *codec_);
    } catch (const std::exception& error) {
      QLOG_WARNING("A stored recent Olvec item cannot be read and is dropped: {}", error.what());
      // Marks the table as differing from the entries, so that the next persist_to_db rewrites it
      // without the unreadable row.
      dirty_ = true;
      continue;
    }
    if (!item) continue;
    const std::optional<DBValue> age = row.attribute("cache_duration_time");
    // A row without an age counts as cached just now.
    const double saved_age = age ? age->optional_double().value_or(0.0) : 0.0;
    // Copied out first because the item is moved away in the next statement.
    const QuarnNativeID native_id = item->quarn_native_id();
    // An entry saved at age 120 and loaded when the clock reads 50 gets the time -70, so under a
    // bound of 300 it has 180 s left. One already past the bound is still inserted, but look_up
    // ignores it.
    entries_.insert_or_assign(native_id, Entry{std::move(item), now - saved_age});
  }
}

}  // namespace quarn
