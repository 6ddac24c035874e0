// What the cloud scanner draws its scanned items from, and the scanner operations a source may call.
//
// A `DataSource` answers `Next::Item` with an item, `Next::None` when it has nothing at the moment
// (which ends the scanner's walk for this call), or `Next::Exhausted` when it never will again (the
// scanner then drops it for good and asks the next source). Sources are used on the monitor thread
// unless they say otherwise.
//
//   IterDataSource                          a finite sequence, then exhausted (the items stored at
//                                           the previous run)
//   PendingChangesDataSource                the released items of the scanner's held-items buffer
//   PalisorChangeFailureRecoveryDataSource  for an item whose change the content-security policy
//                                           blocked: the item as deleted, then as the shadow knows
//                                           it, each with sequence id 0, ahead of every other source
//
// `QuarnFSScannerDelegate` bundles the five scanner operations given to a source at its
// construction; it is a value of functions over the scanner, which must outlive the source.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "sync/scanner/quarn/quarn_scanned_item.h"
#include "sync/scanner/scanned_items_held_on_pending_change_buffer.h"
#include "util/lock_rank.h"

namespace quarn {

// The cloud monitor's shadow as the scanner's sources read it: the state of a native id, or null.
using NativeStateLookup = std::function<NativeStatePtr(const NativeID& native_id)>;

class DataSource {
 public:
  enum class Next { Item, None, Exhausted };
  struct Result {
    Next next = Next::None;
    QuarnScannedItemPtr item;  // set for Next::Item
  };
  static Result item(QuarnScannedItemPtr scanned_item) { return {Next::Item, std::move(scanned_item)}; }
  static Result none() { return {Next::None, nullptr}; }
  static Result exhausted() { return {Next::Exhausted, nullptr}; }

  virtual ~DataSource() = default;
  virtual Result get_next_scanned_item() = 0;
  // Whether the source may be asked now.
  virtual bool is_active() const { return true; }
};

struct QuarnFSScannerDelegate {
  std::function<void(std::string_view reason)> initiate_scan;
  std::function<void(std::string_view reason)> initiate_scan_for_control_event;
  std::function<void()> enter_busy_state;
  std::function<void()> enter_idle_state;
  // The blocking timeout in seconds (none: no limit).
  std::function<std::optional<double>()> timeout;
};

class IterDataSource final : public DataSource {
 public:
  explicit IterDataSource(std::deque<QuarnScannedItemPtr> items) : items_(std::move(items)) {}
  Result get_next_scanned_item() override;
  std::size_t remaining() const { return items_.size(); }

 private:
  std::deque<QuarnScannedItemPtr> items_;
};

class PendingChangesDataSource final : public DataSource {
 public:
  // `held_items` must outlive the source.
  explicit PendingChangesDataSource(ScannedItemsHeldOnPendingChangeBuffer& held_items) : held_items_(held_items) {}
  Result get_next_scanned_item() override;
  bool is_active() const override { return held_items_.has_released_items(); }

 private:
  ScannedItemsHeldOnPendingChangeBuffer& held_items_;
};

// `start_recovery` may come from any thread; `mutex_` (a leaf lock) guards the queue.
class PalisorChangeFailureRecoveryDataSource final : public DataSource {
 public:
  explicit PalisorChangeFailureRecoveryDataSource(NativeStateLookup shadow) : shadow_(std::move(shadow)) {}
  void start_recovery(const QuarnNativeID& native_id);
  Result get_next_scanned_item() override;
  bool is_active() const override;

 private:
  enum class Action { CREATE, DELETE };
  struct Operation {
    Action action;
    QuarnNativeID native_id;
    NativeStatePtr state;
  };
  NativeStateLookup shadow_;
  mutable RankedMutex mutex_{LockLevel::leaf};
  std::deque<Operation> operations_;  // guarded by mutex_
};

}  // namespace quarn
