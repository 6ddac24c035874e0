// The cloud side's scanner. The cloud monitor asks it, on the monitor thread, for the next scanned
// item, one at a time. It draws items from its data sources in a fixed order, asking the first
// active one (an item, or nothing for now, ends the walk; an exhausted source is dropped and the
// next asked):
//
//   1 PALISOR_CHANGE_FAILURE_RECOVERY  items whose change the content-security policy blocked
//   2 INITIAL_ITEMS                    the scanned items stored at the previous run
//   3 SCAN_BUFFER                      the mode's listing, while one runs
//   4 PENDING_CHANGES                  items released from their holds
//   5 OLVEC                            the event feed
//
// Before an item leaves, the engine's own changes on the service that are not older than it (the
// echo-backs, registered by executors with their sequence ids) are laid over it, so that an old
// event cannot undo the engine's work; an echo-back stays queued until an item with at least its
// sequence id came out, and a delete drops the item's queue.
//
// The modes derive (`initiate_scan`, `initiate_scan_for_control_event`). Data sources are built
// outside and set after construction (the feed source needs the scanner's delegate). A control
// event's listing is asked for from the control-event thread: the request is recorded and the
// monitor thread woken, and the listing is started at the next `get_next_scanned_item`, on the
// monitor thread, so that it never overlaps the monitor thread's reading of the sources.
//
// Threads: `start`, `get_next_scanned_item` and the sources on the monitor thread; the echo-back
// registrations on executor threads; recovery requests, control-event requests and
// return-immediately on any thread. The sequence-id lock (a leaf, shared with the sequence-id map)
// guards the echo-back queues; `control_mutex_` (a leaf) guards the control-event request.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"
#include "sync/scanner/fs_scanner.h"
#include "sync/scanner/quarn/native_id_to_sequence_id_map.h"
#include "sync/scanner/quarn/olvec_event_data_source.h"
#include "sync/scanner/quarn/quarn_data_source.h"
#include "sync/scanner/quarn/quarn_olvec_stream.h"
#include "util/multievent.h"

namespace quarn {

enum class QuarnDataSourceKey { PALISOR_CHANGE_FAILURE_RECOVERY, INITIAL_ITEMS, SCAN_BUFFER, PENDING_CHANGES, OLVEC };

struct QuarnFSScannerArguments {
  std::string scanner_name;
  std::string adapter_id;
  ExecutorActivityView& executor_activity;
  ItemID root_item_id;
  FSScanner::StatusChangedCallback status_changed_callback;
  Multievent& monitor_execution_event;
  std::shared_ptr<QuarnOlvecStream> stream;
  // What the cloud monitor state store kept.
  std::deque<QuarnScannedItemPtr> initial_scanned_items;
  PendingEchobackModifications pending_echoback_modifications;
  NativeIDToSequenceIDMap::Map sequence_ids;
  QuarnLockItems& lock_items;
  NativeStateLookup shadow;
  // The cloud side's max_olvec_timeout_while_awaiting_pending_changes.
  double max_olvec_timeout_while_awaiting_pending_changes = 2.0;
};

class QuarnFSScanner : public FSScanner {
 public:
  static constexpr std::string_view GAT_SIZE = "GAT_SIZE";
  static constexpr std::string_view FULL_SCAN_AVOIDED = "FULL_SCAN_AVOIDED";

  explicit QuarnFSScanner(QuarnFSScannerArguments arguments);
  ~QuarnFSScanner() override;

  // The scanner's operations for its sources; valid while the scanner lives.
  QuarnFSScannerDelegate delegate();
  // The mode's sources (each once, before `start`).
  void set_scan_buffer_data_source(std::unique_ptr<DataSource> source);
  void set_olvec_data_source(std::unique_ptr<OlvecEventDataSource> source);

  void start() override;
  void stop() override;
  ScannedItemPtr get_next_scanned_item(std::optional<double> timeout) override;
  void return_immediately() override;

  // The engine created the item on the service: its sequence id becomes the latest.
  void register_echoback_create(const QuarnNativeID& native_id, std::int64_t sequence_id);
  // The engine changed the item on the service; all three are needed (ValueError otherwise).
  void register_echoback_modification(const std::optional<QuarnNativeID>& native_id,
                                      std::optional<std::int64_t> sequence_id,
                                      const std::optional<NativeStateChanges>& updated_fields);
  void start_palisor_change_failure_recovery(const QuarnNativeID& native_id);
  // Any thread: the listing is started on the monitor thread at its next call.
  void request_scan_for_control_event(std::string_view reason);

  std::optional<std::string> stream_position() const { return stream_->stream_position(); }
  std::set<QuarnNativeID> items_with_pending_echoback_modifications() const;
  void end_olvec_thread();

  // The blocking timeout the sources pass to the long poll.
  std::optional<double> blocking_timeout() const;
  NativeIDToSequenceIDMap& sequence_ids() { return sequence_ids_; }
  QuarnLockItems& lock_items() { return lock_items_; }
  OlvecEventDataSource* olvec_data_source() { return olvec_; }
  bool has_data_source(QuarnDataSourceKey key) const { return sources_[static_cast<std::size_t>(key)] != nullptr; }

 protected:
  virtual void initiate_scan(std::string_view reason) = 0;
  virtual void initiate_scan_for_control_event(std::string_view reason) = 0;
  // Drops the remaining initial scanned items.
  void skip_initial_scanned_items() { sources_[static_cast<std::size_t>(QuarnDataSourceKey::INITIAL_ITEMS)].reset(); }
  QuarnOlvecStream& stream() { return *stream_; }
  const std::shared_ptr<QuarnOlvecStream>& stream_ptr() const { return stream_; }
  Multievent& monitor_execution_event() { return monitor_execution_event_; }
  const NativeStateLookup& shadow() const { return shadow_; }

 private:
  QuarnScannedItemPtr apply_pending_echobacks(QuarnScannedItemPtr item);
  void run_requested_control_event_scan();

  Multievent& monitor_execution_event_;
  std::shared_ptr<QuarnOlvecStream> stream_;
  QuarnLockItems& lock_items_;
  NativeStateLookup shadow_;
  const double max_olvec_timeout_while_awaiting_pending_changes_;
  NativeIDToSequenceIDMap sequence_ids_;
  PendingEchobackModifications echobacks_;  // guarded by *sequence_ids_.lock()
  std::optional<double> default_timeout_;     // the monitor thread's
  std::array<std::unique_ptr<DataSource>, 5> sources_;
  PalisorChangeFailureRecoveryDataSource* recovery_ = nullptr;
  OlvecEventDataSource* olvec_ = nullptr;
  mutable RankedMutex control_mutex_{LockLevel::leaf};
  std::optional<std::string> requested_control_event_scan_;  // guarded by control_mutex_
};

}  // namespace quarn
