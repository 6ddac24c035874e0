/*
 * Keeps queued local sync events and the positions of processed stream events in a database, so
 * that both survive a restart. Database changes go through run_transaction, which takes the lock,
 * runs the work against a copy of the stored positions and hands a moved mark to the reporter
 * after the commit. A position is first given to start_tracking_fle; add_sync_event or discard_fle
 * later completes it, and complete_tracking_number turns the new mark into row changes. The
 * helpers at the top turn an event into two rows and back, which get_stored_sync_events uses to
 * load what an earlier run left.
 */
#include "sync/core/morvik_local_state_store.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/item_state_rows.h"
#include "table_schemas/local_state.h"

namespace quarn {
namespace {

// The member of enumeration E whose name is `text` (static storage), or none.
template <typename E>
std::optional<std::string_view> member_named(const std::optional<std::string>& text) {
  // An empty text counts as no name, like an absent one, and is not looked up.
  if (!text || text->empty()) return std::nullopt;
  return enum_from_name<E>(*text);
}

// A part the event lacks keeps its default DBValue, and rebuild_event reads such a column back as
// absent.
DBFields sync_event_data_fields(const SyncEvent& sync_event) {
  DBValue old_parent_id;
  DBValue old_name;
  if (const auto& old_location = sync_event.old_location()) {
    if (old_location->first) old_parent_id = DBValue(std::get<LocalItemID>(*old_location->first));
    if (old_location->second.has_value()) old_name = DBValue(old_location->second.value());
  }
  DBValue old_inode;
  if (const auto& old_native_id = sync_event.old_native_id()) {
    // Only the inode of the old native id is kept; rebuild_event takes the type and creation time
    // from the item's own row.
    old_inode = DBValue(std::get<LocalNativeID>(*old_native_id).inode);
  }
  DBValue transition;
  if (const auto& package_folder_transition = sync_event.package_folder_transition()) {
    transition = DBValue(std::string(*package_folder_transition));
  }
  return {{"seq_no", DBValue(sync_event.seq_no())},
          {"sync_event_type", DBValue(std::string(sync_event.sync_event_type()))},
          {"name_shares_same_location", DBValue(sync_event.new_source_item_state_shares_location_on_fs())},
          {"old_parent_id", std::move(old_parent_id)},
          {"old_name", std::move(old_name)},
          {"old_inode", std::move(old_inode)},
          {"base_name", DBValue(sync_event.item_base_name())},
          {"package_folder_transition", std::move(transition)}};
}

DBFields item_state_data_fields(const SyncEvent& sync_event) {
  const auto* state = dynamic_cast<const LocalItemState*>(sync_event.new_source_item_state().get());
  quarn_assert(state != nullptr, "The local state store keeps local sync events only: {}",
               sync_event.to_string_without_edges());
  DBFields fields;
  for (auto& [column, value] : get_fields_to_persist(*state)) {
    // The flag is left out because the event type already tells it: rebuild_event sets it for a
    // DELETE and clears it otherwise.
    if (column != "is_deleted") fields.emplace_back(std::move(column), std::move(value));
  }
  const auto& syncability = state->internal_syncability();
  fields.emplace_back("internal_syncability",
                      syncability ? DBValue(std::string(syncability->value())) : DBValue());
  // The number is the same as in the event's other row and is what pairs the two on loading and
  // deleting.
  fields.emplace_back("seq_no", DBValue(sync_event.seq_no()));
  return fields;
}

// A new event from its two rows: new sequence and tracking numbers, the earliest analytics time.
std::shared_ptr<SyncEvent> rebuild_event(const std::string& adapter_id, const SyncEventData& event_row,
                                         const ItemStateData& item_row) {
  const auto type = member_named<SyncEventType>(event_row.sync_event_type());
  quarn_assert(type.has_value(), "Stored sync event type {} is unknown", event_row.sync_event_type().value_or(""));
  LocalItemStateFields fields = item_state_from_row(item_row)->fields();
  fields.is_deleted = *type == SyncEventType::DELETE;
  auto state = LocalItemState::make(std::move(fields));

  SyncEventOptions options;
  options.new_source_item_state_shares_location_on_fs = event_row.name_shares_same_location().value_or(false);
  const auto old_parent_id = event_row.old_parent_id();
  const auto old_name = event_row.old_name();
  if (old_parent_id || old_name) {
    // Filled in place rather than moved from a temporary, which GCC 12 misreads as uninitialized.
    ItemLocation& location = options.old_location.emplace();
    if (old_parent_id) location.first.emplace(*old_parent_id);
    if (old_name) location.second = TriState<std::string>(*old_name);
  }
  // An inode of 0 counts as none, like an absent column.
  if (const auto old_inode = event_row.old_inode(); old_inode && *old_inode != 0) {
    options.old_native_id = build_local_native_id(*old_inode, static_cast<int>(item_row.native_item_type().value_or(0)),
                                                  item_row.content_created_at());
  }
  options.item_base_name = event_row.base_name();
  options.package_folder_transition = member_named<PackageFolderTransition>(event_row.package_folder_transition());
  return SyncEvent::create(adapter_id, *type, std::move(state), std::move(options));
}

// The mark and the positions beyond it as one set, the same shape as the table's rows: mark 5 with
// 7 and 8 beyond it gives {5, 7, 8}.
std::set<std::int64_t> value_set(const HighWaterMark& high_water_mark) {
  const auto beyond = high_water_mark.beyond_high_water_mark();
  std::set<std::int64_t> values(beyond.begin(), beyond.end());
  values.insert(high_water_mark.high_water_mark());
  return values;
}

// std::set_difference needs both inputs sorted, which std::set guarantees. For {5, 7, 8} and {5,
// 8} the result is {7}.
std::vector<std::int64_t> difference(const std::set<std::int64_t>& a, const std::set<std::int64_t>& b) {
  std::vector<std::int64_t> only_in_a;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_in_a));
  return only_in_a;
}

// The rows do not say which of them is the mark; it is the smallest, hence the ascending order.
// Rows 5, 7, 8 give mark 5 with 7 and 8 beyond it. An empty table gives mark 0 while `stored`
// stays empty, so that 0 is not taken for an existing row.
HighWaterMark mark_from_rows(std::set<std::int64_t>& stored) {
  std::vector<std::int64_t> values;
  LocalStateDBModel::transaction([&] {
    for (const auto& row : FLEStreamPosition::find_all({}, {{"value", OrderBy::ASCENDING}})) {
      if (auto value = row.value()) values.push_back(*value);
    }
  });
  stored.insert(values.begin(), values.end());
  if (values.empty()) return HighWaterMark(0);
  return HighWaterMark(values.front(), std::vector<std::int64_t>(values.begin() + 1, values.end()));
}

}  // namespace

bool uses_local_state_store() {
  if (!Environment::is_quarn_desktop()) return false;
  auto& configuration = Configuration::get_shared_instance();
  return configuration.contains("app.enabled_local_state_store") &&
         configuration.get_bool("app.enabled_local_state_store");
}

std::unique_ptr<StateStore> make_local_state_store(std::string adapter_id, std::string db_path,
                                                   std::shared_ptr<FLEProcessedReceiver> receiver) {
  // With the store switched off, the path and the receiver go unused and this function opens no
  // database.
  if (!uses_local_state_store()) return std::make_unique<NoOpStateStore>(std::move(adapter_id));
  return std::make_unique<MorvikLocalStateStore>(std::move(adapter_id), std::move(db_path), std::move(receiver));
}

// The order of initialization matters. The comma expression opens the database before
// mark_from_rows queries it, and mark_from_rows fills stored_positions_, which must therefore be
// declared before high_water_mark_. The tracker comes after the mark it is built on.
MorvikLocalStateStore::MorvikLocalStateStore(std::string adapter_id, std::string db_path,
                                             std::shared_ptr<FLEProcessedReceiver> receiver)
    : StateStore(std::move(adapter_id)),
      high_water_mark_((LocalStateDBModel::init(db_path, {&SyncEventData::model_class(), &ItemStateData::model_class(),
                                                          &FLEStreamPosition::model_class()}),
                        mark_from_rows(stored_positions_))),
      fle_tracker_(high_water_mark_),
      reporter_(receiver ? std::make_unique<FLEMarkReporter>(std::move(receiver)) : nullptr) {}

MorvikLocalStateStore::~MorvikLocalStateStore() { stop_reporting(); }

void MorvikLocalStateStore::stop_reporting() {
  if (reporter_) reporter_->stop();
}

HighWaterMarkState MorvikLocalStateStore::high_water_mark_state() const {
  // Both parts are read under one lock, so they belong to the same moment.
  std::lock_guard guard(mutex_);
  return {high_water_mark_.high_water_mark(), high_water_mark_.beyond_high_water_mark()};
}

template <typename Body>
void MorvikLocalStateStore::run_transaction(Body&& body) {
  std::optional<std::int64_t> moved_mark;
  {
    std::lock_guard guard(mutex_);
    const HighWaterMark saved = high_water_mark_;
    // The body edits this copy, so a failed transaction leaves stored_positions_ matching the rows
    // still in the file.
    std::set<std::int64_t> stored_after = stored_positions_;
    try {
      LocalStateDBModel::transaction([&] { moved_mark = body(stored_after); });
    } catch (...) {
      // The database undoes its own rows, but the mark lives in memory and has to be put back by
      // hand.
      high_water_mark_ = saved;
      throw;
    }
    stored_positions_ = std::move(stored_after);
  }
  // Submitted only after the commit and outside the lock, so a mark that was rolled back is not
  // reported.
  if (moved_mark && reporter_) reporter_->submit(*moved_mark);
}

// Works on high_water_mark_ through the tracker, then brings the rows in line. If the mark goes
// from 5 with 7 beyond it to 7 alone, and rows 5 and 7 are stored, nothing is added, row 5 is
// removed and 7 is returned.
std::optional<std::int64_t> MorvikLocalStateStore::complete_tracking_number(const TrackingNumber& tracking_number,
                                                                            std::set<std::int64_t>& stored_after) {
  const std::set<std::int64_t> old_values = value_set(high_water_mark_);
  const std::int64_t old_mark = high_water_mark_.high_water_mark();
  fle_tracker_.complete(tracking_number);
  const std::set<std::int64_t> new_values = value_set(high_water_mark_);
  if (new_values != old_values) {
    // Against the rows the file holds, so that the mark itself is always stored.
    FLEStreamPosition::add_values(difference(new_values, stored_after));
    FLEStreamPosition::remove_values(difference(stored_after, new_values));
    stored_after = new_values;
  }
  // A change that only adds a position beyond the mark is stored too, but returns nothing, so it
  // is not reported.
  const std::int64_t new_mark = high_water_mark_.high_water_mark();
  return new_mark != old_mark ? std::optional<std::int64_t>(new_mark) : std::nullopt;
}

// Building the row objects from their fields is what stores them; the variables are not used
// again. Call it inside a transaction, or a failure on the second row would leave the first one
// alone in its table.
void MorvikLocalStateStore::store_rows(const SyncEvent& sync_event) {
  SyncEventData row(sync_event_data_fields(sync_event));
  ItemStateData item_row(item_state_data_fields(sync_event));
}

void MorvikLocalStateStore::delete_rows(std::int64_t seq_no) {
  SyncEventData::delete_where("seq_no = ?", {DBValue(seq_no)});
  ItemStateData::delete_where("seq_no = ?", {DBValue(seq_no)});
}

// Changes memory only. The position reaches the file when its tracking number is completed.
void MorvikLocalStateStore::start_tracking_fle(const TrackingNumber& tracking_number, std::int64_t stream_position) {
  std::lock_guard guard(mutex_);
  fle_tracker_.start_tracking(tracking_number, stream_position);
}

void MorvikLocalStateStore::discard_fle(const TrackingNumber& tracking_number) {
  run_transaction([&](std::set<std::int64_t>& stored_after) {
    return complete_tracking_number(tracking_number, stored_after);
  });
}

void MorvikLocalStateStore::add_sync_event(const SyncEvent& sync_event) {
  run_transaction([&](std::set<std::int64_t>& stored_after) {
    // The position and the event's rows share one transaction. Stored apart, a stop between the
    // two could leave a position marked as processed whose event was lost.
    auto moved = complete_tracking_number(sync_event.tracking_number(), stored_after);
    store_rows(sync_event);
    return moved;
  });
}

void MorvikLocalStateStore::remove_sync_event(const SyncEvent& sync_event) {
  // The positions stay untouched: the event's position was already completed when the event was
  // added.
  run_transaction([&](std::set<std::int64_t>&) {
    delete_rows(sync_event.seq_no());
    return std::optional<std::int64_t>();
  });
}

void MorvikLocalStateStore::replace_sync_events(const SyncEvents& to_remove, const SyncEvents& to_add) {
  run_transaction([&](std::set<std::int64_t>&) {
    // Removal comes first, so an event found in both lists ends up stored; the other order would
    // delete its new rows.
    for (const auto& sync_event : to_remove) delete_rows(sync_event->seq_no());
    for (const auto& sync_event : to_add) store_rows(*sync_event);
    return std::optional<std::int64_t>();
  });
}

SyncEvents MorvikLocalStateStore::get_stored_sync_events() {
  SyncEvents restored;
  run_transaction([&](std::set<std::int64_t>&) {
    restored.clear();
    // Events are rebuilt, stored again and returned in the order of their old numbers.
    const OrderByList by_seq_no = {{"seq_no", OrderBy::ASCENDING}};
    std::vector<SyncEventData> event_rows = SyncEventData::find_all({}, by_seq_no);
    std::map<std::int64_t, ItemStateData> item_rows;
    for (auto& row : ItemStateData::find_all({}, by_seq_no)) item_rows.emplace(row.seq_no(), std::move(row));

    for (const auto& event_row : event_rows) {
      const std::int64_t seq_no = event_row.seq_no().value_or(0);
      auto item_row = item_rows.find(seq_no);
      if (item_row == item_rows.end()) {
        QLOG_ERROR("Stored sync event {} has no item state; it is dropped: {}", seq_no, event_row.to_string());
        continue;
      }
      try {
        restored.push_back(rebuild_event(adapter_id(), event_row, item_row->second));
      } catch (const std::exception& error) {
        QLOG_ERROR("Stored sync event {} cannot be rebuilt; it is dropped: {} ({})", seq_no, event_row.to_string(),
                   error.what());
      }
      // Matched rows are taken out even when the rebuild failed, so what remains in the map are
      // the item states without an event, and no pair is logged twice.
      item_rows.erase(item_row);
    }
    for (const auto& [seq_no, row] : item_rows) {
      QLOG_ERROR("Stored item state {} has no sync event; it is dropped: {}", seq_no, row.to_string());
    }

    // Every old row goes before any rebuilt one is stored: a new sequence number may equal the old
    // number of a row not rebuilt yet.
    SyncEventData::delete_all();
    ItemStateData::delete_all();
    for (const auto& sync_event : restored) store_rows(*sync_event);
    return std::optional<std::int64_t>();
  });
  return restored;
}

void MorvikLocalStateStore::delete_all_data() {
  run_transaction([&](std::set<std::int64_t>& stored_after) {
    SyncEventData::delete_all();
    ItemStateData::delete_all();
    FLEStreamPosition::delete_all();
    // The in-memory mark stays as it is. With the copy emptied, the next change of the mark writes
    // its whole set again, including the mark itself.
    stored_after.clear();
    return std::optional<std::int64_t>();
  });
}

}  // namespace quarn
