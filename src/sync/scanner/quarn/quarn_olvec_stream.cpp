/*
 * Turns a server's change feed into typed events for its caller. A read first waits on the
 * realtime notifier, unless a page is already pending, then requests one page from the stored
 * position, converts the usable entries and moves the position forward. Position, pending flag,
 * generation and remembered ids are updated under one mutex, while requests run outside it. The
 * generation ties a page to the position it was asked from, so a page overtaken by a reset is
 * dropped.
 */
#include "sync/scanner/quarn/quarn_olvec_stream.h"

#include <fmt/format.h>

#include <chrono>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "sync/core/quarn_api_failure.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/core/quarn_server_values.h"

namespace quarn {
namespace {

std::string text_member(const nlohmann::json& map, std::string_view key) {
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The window of a control entry in seconds: an integer, or the text of one.
std::int64_t window_of(const nlohmann::json& entry) {
  const auto found = entry.find("window");
  if (found != entry.end() && found->is_number_integer()) return found->get<std::int64_t>();
  if (found != entry.end() && found->is_string()) {
    std::size_t used = 0;
    const std::string& text = found->get_ref<const std::string&>();
    // stoll stops at the first character it cannot use, so the whole text must be consumed: "30"
    // uses 2 of 2 and returns 30, "30s" uses 2 of 3 and falls to the throw below, as does text
    // that makes stoll itself throw.
    try {
      const std::int64_t value = std::stoll(text, &used);
      if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
  }
  throw ValueError(fmt::format("A control entry needs an integer window: {}", entry.dump()));
}

std::string position_text(const std::optional<std::string>& position) { return position.value_or("None"); }

}  // namespace

// Members are initialised in declaration order, so api_ must stay declared before realtime_, which
// takes its copy from the member because the parameter has been moved from.
QuarnOlvecStream::QuarnOlvecStream(std::shared_ptr<QuarnServerAPI> api, std::optional<std::string> initial_stream_position,
                                   std::shared_ptr<const OlvecNativeStateSource> native_states,
                                   QuarnOlvecStreamOptions options)
    : api_(std::move(api)),
      native_states_(std::move(native_states)),
      event_retrieval_limit_(options.event_retrieval_limit),
      realtime_(api_, std::move(options.realtime)),
      stream_position_(std::move(initial_stream_position)) {
  // With a limit of 0 an empty page would count as full (0 == 0 in read_page), and reads would
  // never return to the notifier.
  quarn_verify<ValueError>()(event_retrieval_limit_ > 0, "The event retrieval limit must be positive, not {}",
                             event_retrieval_limit_);
  QLOG_DEBUG("initial_stream_position={}", position_text(stream_position_));
}

std::optional<std::string> QuarnOlvecStream::stream_position() const {
  std::lock_guard lock(mutex_);
  return stream_position_;
}

bool QuarnOlvecStream::has_pending_events() const {
  std::lock_guard lock(mutex_);
  return pending_events_;
}

OlvecEventsRead QuarnOlvecStream::get_events(std::optional<double> maximum_blocking_time) {
  std::optional<std::string> position;
  bool pending = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    position = stream_position_;
    pending = pending_events_;
    generation = generation_;
  }
  QLOG_DEBUG("Requesting events from Olvec with maximum blocking time {} (stream_position={}",
             maximum_blocking_time ? fmt::format("{}", *maximum_blocking_time) : std::string("None"),
             position_text(position));
  if (stopped_) return {false, {}, position};

  if (!pending) {
    const auto message = realtime_.check_for_new_message(position, maximum_blocking_time);
    if (message != RealtimeMessage::NEW_CHANGE || stopped_) {
      return {message == RealtimeMessage::OUT_OF_DATE, {}, stream_position()};
    }
    std::lock_guard lock(mutex_);
    // Set before the read, so a failed read leaves it true and the next call retries at once
    // instead of waiting for a second notification. After a reset during the wait it stays false,
    // and this read starts from the new position.
    if (generation == generation_) pending_events_ = true;
  }
  auto events = read_page();
  return {false, std::move(events), stream_position()};
}

std::vector<OlvecFeedEvent> QuarnOlvecStream::read_page() {
  std::optional<std::string> position;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    position = stream_position_;
    generation = generation_;
  }
  const QuarnResult result = api_->get_events(position.value_or("0"), event_retrieval_limit_);
  if (!result.is_success()) return {};
  const nlohmann::json& page = result.quarn_item_json();
  const auto entries = page.is_object() ? page.find("entries") : page.end();
  const auto next = page.is_object() ? page.find("next_stream_position") : page.end();
  if (entries == page.end() || !entries->is_array() || next == page.end() || !next->is_string()) {
    QLOG_WARNING("Olvec page without entries or next_stream_position ignored: {}", page.dump());
    return {};
  }
  // The server's own count wins over the number of entries, and entries dropped later do not lower
  // it: with a limit of 200, a chunk of 200 with 3 usable events keeps reading, a chunk of 137
  // goes back to waiting.
  const auto chunk = page.find("chunk_size");
  const std::int64_t chunk_size = chunk != page.end() && chunk->is_number_integer()
                                      ? chunk->get<std::int64_t>()
                                      : static_cast<std::int64_t>(entries->size());

  std::vector<OlvecFeedEvent> events;
  std::lock_guard lock(mutex_);
  // If the request began at generation 4 and a reset made it 5, storing this page's position would
  // undo the reset. Check and update share one lock hold, so no reset fits between them.
  if (generation != generation_) {
    QLOG_DEBUG("Dropping an Olvec page read from {} before the stream was reset", position_text(position));
    return {};
  }
  for (const auto& entry : *entries) append_entry(entry, events);
  pending_events_ = chunk_size == event_retrieval_limit_;
  stream_position_ = next->get<std::string>();
  return events;
}

// Exceptions are caught per entry: one that escaped would skip the position update in read_page,
// and the same page would be requested again. Control types are tested first, so they need no
// "event" type.
void QuarnOlvecStream::append_entry(const nlohmann::json& entry, std::vector<OlvecFeedEvent>& events) {
  if (!entry.is_object()) return;
  try {
    const std::string event_type = text_member(entry, "event_type");
    if (enum_contains<OlvecControlEventType>(event_type)) {
      events.emplace_back(control_event(entry));
    } else if (text_member(entry, "type") == "event") {
      if (auto event = typed_event(entry)) events.emplace_back(std::move(*event));
    }
  } catch (const std::exception& e) {
    QLOG_WARNING("Dropping an Olvec entry that could not be read ({}): {}", e.what(), entry.dump());
  }
}

std::optional<QuarnOlvecEventPtr> QuarnOlvecStream::typed_event(const nlohmann::json& entry) {
  if (!entry.contains("source") || !entry.contains("event_type")) return std::nullopt;
  const std::string event_type = text_member(entry, "event_type");
  if (enum_contains<IgnoredOlvecEventType>(event_type)) return std::nullopt;

  const auto id = entry.find("event_id");
  if (id != entry.end() && !id->is_null()) {
    // A numeric id is remembered by its text, so 42 and "42" are one id. Entries with no id or a
    // null one are never taken for duplicates. The id is recorded before the source is looked at,
    // so it counts as seen even when no event results.
    const std::string key = id->is_string() ? id->get<std::string>() : id->dump();
    if (recent_event_ids_.contains(key)) return std::nullopt;
    recent_event_ids_.set(key);
  }

  const auto& source = entry["source"];
  const std::string source_type = source.is_object() ? text_member(source, "type") : std::string();
  if (source_type == "file" || source_type == "folder") {
    auto event = std::make_shared<QuarnItemOlvecEvent>(entry);
    // The builder takes the event as well as the source, so the event must exist first and gets
    // its state and sequence id afterwards.
    auto [state, sequence_id] = native_states_->build_native_state_from_quarn_item(source, *event);
    event->set_native_state(std::move(state));
    event->set_sequence_id(sequence_id);
    return event;
  }
  if (source_type == "collaboration") return std::make_shared<QuarnCollabOlvecEvent>(entry);
  if (source_type == "group_membership") return std::make_shared<QuarnGroupMembershipOlvecEvent>(entry);
  if (source_type == "lock") {
    std::int64_t sequence_id = 0;
    if (event_type == QuarnOlvecLockEventType::LOCK_CREATE) {
      sequence_id = QuarnLockSequenceID::LOCK_CREATE;
    } else if (event_type == QuarnOlvecLockEventType::LOCK_DESTROY) {
      sequence_id = QuarnLockSequenceID::LOCK_DESTROY;
    } else {
      QLOG_WARNING("unknown lock event type {} ignored", event_type);
      return std::nullopt;
    }
    return std::make_shared<QuarnItemOlvecEvent>(entry, sequence_id,
                                                 native_states_->build_native_state_from_lock_item(source, event_type));
  }
  return std::nullopt;
}

QuarnControlEvent QuarnOlvecStream::control_event(const nlohmann::json& entry) const {
  // A missing start_time is passed on as null. When no time results, the current one stands in and
  // the event is still delivered, whereas an unusable window throws and costs the whole entry.
  auto start_time = parse_olvec_time(entry.value("start_time", nlohmann::json()));
  if (!start_time) {
    QLOG_WARNING("Problem calculating the created at time for an Olvec event.  It will be ignored for latency "
                 "calculations.");
    start_time = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  return QuarnControlEvent{text_member(entry, "event_type"), *start_time, window_of(entry)};
}

void QuarnOlvecStream::reset() {
  // Ends a wait still running from the old position. With none running, the request stays noted
  // and the next wait returns at once without a message.
  realtime_.return_immediately();
  const QuarnResult result = api_->get_events("now", 0);
  const nlohmann::json& page = result.quarn_item_json();
  const auto next = result.is_success() && page.is_object() ? page.find("next_stream_position") : page.end();
  if (!result.is_success() || next == page.end() || !next->is_string()) {
    throw QuarnAPIFailure(nlohmann::json{{"failure_reason", std::string(result.failure_reason())},
                                          {"error_info", result.error_info()},
                                          {"quarn_item", result.quarn_item_json()}},
                          "Resetting the Olvec stream failed");
  }
  std::lock_guard lock(mutex_);
  stream_position_ = next->get<std::string>();
  ++generation_;
  pending_events_ = false;
  QLOG_DEBUG("Resetting Olvec stream={}", *stream_position_);
}

void QuarnOlvecStream::return_immediately() { realtime_.return_immediately(); }

void QuarnOlvecStream::stop() {
  // The flag goes first: a thread woken before it was set could call get_events again, pass the
  // stop check and block anew.
  stopped_ = true;
  realtime_.return_immediately();
}

std::optional<DebugMap> QuarnOlvecStream::_debug_get_subcomponents() const {
  const auto position = stream_position();
  return DebugMap{{"_pending_events", has_pending_events()},
                  {"_is_stopped", is_stopped()},
                  {"_realtime", &realtime_},
                  {"_stream_position", position ? DebugValue(*position) : DebugValue()}};
}

std::optional<DebugMap> QuarnOlvecStream::_debug_are_subcomponents_dirty() const {
  // The stream counts as dirty until stop() has been called and while a page is pending; a stored
  // position does not count.
  return DebugMap{{"_pending_events", has_pending_events()}, {"_is_stopped", !is_stopped()}, {"_stream_position", false}};
}

}  // namespace quarn
