// The event feed: one append-only log of entries per user with global stream positions, a
// retention horizon below which positions are out of date, and the notification channels the
// long poll names.
#include "local_service/event_store.h"
#include "local_service/service_state_internal.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// read_events clamps the requested limit to this, so a larger request gets a page of 500 entries.
constexpr std::int64_t kMaxEventsPerPage = 500;

}  // namespace

// The caller holds the state's mutex inside a StateTransaction: the last position is read, raised
// by one and written back, and two appends in between would take the same position. Positions
// count over the whole feed, so one user's entries can have gaps between them.
void EventStore::append_event(Id user, bool in_sync, json entry) {
  std::int64_t position = parse_int(meta("last_position", "0")).value_or(0) + 1;
  set_meta("last_position", std::to_string(position));
  // With the replace handler, invalid UTF-8 in an entry is stored as replacement characters
  // instead of making dump throw.
  db_->run("INSERT INTO events(position, user_id, in_sync, entry) VALUES(?, ?, ?, ?)", position, user, in_sync,
           entry.dump(-1, ' ', false, json::error_handler_t::replace));
  core_.pending_notices_.push_back(EventNotice{user, position, in_sync});
  // With a retention of 100, position 250 gives horizon 150 and leaves 151 to 250, while position
  // 100 gives 0 and drops nothing. A retention of 0 or less keeps the whole log.
  if (options_.event_retention > 0 && position - options_.event_retention > 0) {
    // The horizon follows the end: a reader at the horizon has seen everything dropped.
    std::int64_t horizon = position - options_.event_retention;
    // The horizon moves forward only. After declare_out_of_date it stands at the end, ahead of
    // what the retention yields, and must not fall back to positions whose events are gone.
    if (horizon > parse_int(meta("horizon", "0")).value_or(0)) {
      set_meta("horizon", std::to_string(horizon));
      db_->run("DELETE FROM events WHERE position <= ?", horizon);
    }
  }
}

void EventStore::set_integer_stream_positions(bool enabled) {
  std::lock_guard lock(mutex_);
  integer_positions_ = enabled;
}

std::int64_t EventStore::stream_end() {
  std::lock_guard lock(mutex_);
  return parse_int(meta("last_position", "0")).value_or(0);
}

std::int64_t EventStore::horizon() {
  std::lock_guard lock(mutex_);
  return parse_int(meta("horizon", "0")).value_or(0);
}

// Tells a waiting reader whether read_events would find something after its position, by looking
// for one matching row instead of reading a page.
PositionState EventStore::position_state(Id user, const std::string& stream_type, const std::string& position) {
  std::lock_guard lock(mutex_);
  std::int64_t end = parse_int(meta("last_position", "0")).value_or(0);
  std::int64_t horizon = parse_int(meta("horizon", "0")).value_or(0);
  auto p = parse_int(position);
  // Both bounds are inclusive. A reader at the horizon asks for positions above it, where nothing
  // was dropped, and a reader at the end has simply read everything.
  if (!p || *p < horizon || *p > end) return PositionState::out_of_date;
  // Every stream type other than "all" is read as the sync stream, here and in read_events, so the
  // two agree on what counts as an event.
  bool sync_only = stream_type != "all";
  auto next = sync_only ? db_->scalar_int("SELECT position FROM events WHERE user_id = ? AND position > ? AND "
                                          "in_sync = 1 LIMIT 1",
                                          user, *p)
                        : db_->scalar_int("SELECT position FROM events WHERE user_id = ? AND position > ? LIMIT 1",
                                          user, *p);
  return next ? PositionState::has_events : PositionState::up_to_date;
}

json EventStore::read_events(Id user, const std::string& stream_type, const std::string& position,
                               std::int64_t limit) {
  std::lock_guard lock(mutex_);
  std::int64_t end = parse_int(meta("last_position", "0")).value_or(0);
  std::int64_t horizon = parse_int(meta("horizon", "0")).value_or(0);
  auto position_json = [this](std::int64_t p) { return integer_positions_ ? json(p) : json(std::to_string(p)); };
  // "now" is tested before parsing and hands out the current end with no entries, the starting
  // point for a reader that wants later events alone.
  if (position == "now") {
    return {{"chunk_size", 0}, {"next_stream_position", position_json(end)}, {"entries", json::array()}};
  }
  auto p = parse_int(position);
  if (!p || *p < horizon || *p > end) {
    // A position this feed no longer (or never) had: one OUT_OF_DATE entry, then the end.
    json entry = envelope("OUT_OF_DATE", nullptr, root_mini_folder());
    return {{"chunk_size", 1}, {"next_stream_position", position_json(end)}, {"entries", json::array({entry})}};
  }
  // A negative limit becomes 0, and a limit of 0 hands the caller's own position back, so nothing
  // is skipped.
  limit = std::clamp<std::int64_t>(limit, 0, kMaxEventsPerPage);
  if (limit == 0) {
    return {{"chunk_size", 0}, {"next_stream_position", position_json(*p)}, {"entries", json::array()}};
  }
  bool sync_only = stream_type != "all";
  Statement& s =
      sync_only ? db_->query("SELECT position, entry FROM events WHERE user_id = ? AND position > ? AND in_sync = 1 "
                             "ORDER BY position LIMIT ?",
                             user, *p, limit)
                : db_->query("SELECT position, entry FROM events WHERE user_id = ? AND position > ? ORDER BY position "
                             "LIMIT ?",
                             user, *p, limit);
  json entries = json::array();
  std::int64_t last = *p;
  while (s.step()) {
    last = s.int64(0);
    entries.push_back(json::parse(s.text(1)));
  }
  // A full page stops at its last entry; a shorter one has read everything up to the end.
  std::int64_t next = static_cast<std::int64_t>(entries.size()) == limit ? last : end;
  return {{"chunk_size", entries.size()}, {"next_stream_position", position_json(next)}, {"entries", entries}};
}

// A user and stream type keep one channel id: the look-up and the insert share a transaction, so
// two callers cannot both create one. The early return has written nothing and needs no commit.
std::string EventStore::channel_for(Id user, const std::string& stream_type) {
  StateTransaction tx(*this);
  auto existing = db_->scalar_text("SELECT id FROM channels WHERE user_id = ? AND stream_type = ?", user, stream_type);
  if (existing) return *existing;
  std::string id = random_token(24);
  db_->run("INSERT INTO channels(id, user_id, stream_type) VALUES(?, ?, ?)", id, user, stream_type);
  tx.commit();
  return id;
}

std::optional<std::pair<Id, std::string>> EventStore::channel(const std::string& channel_id) {
  std::lock_guard lock(mutex_);
  auto& s = db_->query("SELECT user_id, stream_type FROM channels WHERE id = ?", channel_id);
  if (!s.step()) return std::nullopt;
  return std::make_pair(s.int64(0), s.text(1));
}

void EventStore::append_control_entry(Id user, const std::string& start_time, std::int64_t window) {
  StateTransaction tx(*this);
  std::string id = random_hex(16);
  // Control entries carry a type of their own: the client takes them by their event type alone.
  json entry = {{"type", "control_event"},
                {"event_id", id},
                {"event_type", "GATv2"},
                {"created_at", now_iso8601()},
                {"start_time", start_time},
                {"window", window}};
  // Appended as in sync, so that readers of both the sync stream and "all" receive it.
  append_event(user, true, std::move(entry));
  tx.commit();
}

void EventStore::append_raw_entry(Id user, bool in_sync, json entry) {
  StateTransaction tx(*this);
  append_event(user, in_sync, std::move(entry));
  tx.commit();
}

void EventStore::declare_out_of_date() {
  StateTransaction tx(*this);
  std::string end = meta("last_position", "0");
  // With an end of 42 the horizon becomes 42: a reader at 41 is out of date, one at 42 is still up
  // to date, and the next append gets 43.
  set_meta("horizon", end);
  db_->run("DELETE FROM events WHERE position <= ?", parse_int(end).value_or(0));
  tx.commit();
}

json EventStore::envelope(const std::string& event_type, json created_by, json source) {
  std::string now = now_iso8601();
  std::string id = random_hex(16);
  // The dashes go in from the back, so each offset still counts in the undashed text. The result
  // has groups of 8, 4, 4 and 4 characters and then the rest.
  id.insert(20, "-").insert(16, "-").insert(12, "-").insert(8, "-");
  return {{"type", "event"},
          {"event_id", id},
          {"event_type", event_type},
          {"created_at", now},
          {"recorded_at", now},
          {"created_by", std::move(created_by)},
          {"session_id", nullptr},
          {"additional_details", nullptr},
          {"source", std::move(source)}};
}

}  // namespace quarn::local_service
