// The client of the service's event feed (Olvec): waits on the long-poll notifier until the
// service reports a new change, then reads pages of entries from the stream position, drops the
// entries sync does not care about and the duplicates, and hands out the rest as typed events
// (quarn_olvec_event.h) and control events, in feed order.
//
//   QuarnOlvecStream stream(api, stored_position, native_states, {.event_retrieval_limit = 200});
//   auto [out_of_date, events, position] = stream.get_events(/*maximum blocking time=*/600.0);
//
// Reading: a page filled to the limit means more may wait, so the next call reads again at once
// without a long poll; a shorter page sends the next call back to the notifier. A failed page read
// returns nothing and changes nothing. Ignored event types are dropped before de-duplication (their
// ids are not remembered); the last 512 event ids seen are remembered, and an id among them drops
// the entry. An entry the feed cannot read is dropped with a warning; it never ends the reader.
//
// Threads: `get_events` runs on the owning data source's long-poll thread (a SyncThread), one call
// at a time. `reset` runs on the monitor or control-event thread; `return_immediately` and `stop`
// on any thread; `stream_position` is read by the monitor thread. `mutex_` (a leaf lock, never
// held across a request) guards the position, the pending flag, the recent ids and the reset
// generation: a reset bumps the generation as it moves the position, and a page read that began
// before it discards what it read, so a reset is never undone by the position of an older page.
// The facade and the native-state source are shared and must be thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sync/core/native_state.h"
#include "sync/scanner/quarn/quarn_olvec_event.h"
#include "sync/scanner/quarn/quarn_realtime.h"
#include "util/debug.h"
#include "util/lock_rank.h"
#include "util/lru_cache.h"

namespace quarn {

class QuarnServerAPI;

// What the feed needs of the cloud native-state builder; the adapters implement it over theirs.
// Raises for an item it cannot use (the feed then drops the entry). Any thread.
class OlvecNativeStateSource {
 public:
  virtual ~OlvecNativeStateSource() = default;
  // The state of a file or folder event's source, and its sequence id.
  virtual std::pair<NativeStatePtr, std::int64_t> build_native_state_from_quarn_item(
      const nlohmann::json& source, const QuarnItemOlvecEvent& event) const = 0;
  // The partial state of a lock event's source: the locked file's native id and the lock.
  virtual NativeStatePtr build_native_state_from_lock_item(const nlohmann::json& lock_item,
                                                           std::string_view lock_event_type) const = 0;
};

// One element of a read: a typed event or a control event.
using OlvecFeedEvent = std::variant<QuarnOlvecEventPtr, QuarnControlEvent>;

struct OlvecEventsRead {
  bool realtime_out_of_date = false;  // the notifier answered OUT_OF_DATE
  std::vector<OlvecFeedEvent> events;
  std::optional<std::string> stream_position;  // after the call
};

struct QuarnOlvecStreamOptions {
  // The page size asked for (the cloud side's configuration key quarn_event_retrieval_limit).
  int event_retrieval_limit = 200;
  QuarnRealtimeOptions realtime;
};

class QuarnOlvecStream final : public DebugComponent {
 public:
  static constexpr std::size_t kRecentEventIds = 512;

  QuarnOlvecStream(std::shared_ptr<QuarnServerAPI> api, std::optional<std::string> initial_stream_position,
                   std::shared_ptr<const OlvecNativeStateSource> native_states, QuarnOlvecStreamOptions options = {});
  QuarnOlvecStream(const QuarnOlvecStream&) = delete;
  QuarnOlvecStream& operator=(const QuarnOlvecStream&) = delete;

  std::optional<std::string> stream_position() const;
  bool has_pending_events() const;
  bool is_stopped() const { return stopped_.load(); }

  // Reads one page at once when one is pending; otherwise waits on the notifier (at most as long
  // as it allows) and reads one page after a NEW_CHANGE. After stop: nothing, without a request.
  OlvecEventsRead get_events(std::optional<double> maximum_blocking_time);
  // Moves the position to the server's end of the feed ("now") and leaves the stream waiting for
  // a notification. Raises QuarnAPIFailure with the server result when that call fails; then
  // nothing changes.
  void reset();
  // Makes a blocked get_events return soon.
  void return_immediately();
  // For good: get_events never touches the network again.
  void stop();

  QuarnRealtime& realtime() { return realtime_; }

  std::optional<DebugMap> _debug_get_subcomponents() const override;
  std::optional<DebugMap> _debug_are_subcomponents_dirty() const override;

 private:
  std::vector<OlvecFeedEvent> read_page();
  // With mutex_ held.
  void append_entry(const nlohmann::json& entry, std::vector<OlvecFeedEvent>& events);
  std::optional<QuarnOlvecEventPtr> typed_event(const nlohmann::json& entry);
  QuarnControlEvent control_event(const nlohmann::json& entry) const;

  std::shared_ptr<QuarnServerAPI> api_;
  std::shared_ptr<const OlvecNativeStateSource> native_states_;
  const int event_retrieval_limit_;
  QuarnRealtime realtime_;
  std::atomic<bool> stopped_{false};

  mutable RankedMutex mutex_{LockLevel::leaf};  // guards below
  std::optional<std::string> stream_position_;
  bool pending_events_ = false;
  std::uint64_t generation_ = 0;  // moved on by every reset
  LRUCache<std::string> recent_event_ids_{kRecentEventIds};
};

}  // namespace quarn
