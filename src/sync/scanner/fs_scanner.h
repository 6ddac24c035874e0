// The contract every scanner of both sides gives its monitor (sync/monitor/fs_monitor): scanned
// items one at a time, whether the scanner has work, a way to make a blocked read return soon, and
// the held-items buffer that keeps back observations of items the engine is still changing.
//
// `FullScanSupport` is the mix-in of the scanners that run full scans; it records the metric of
// every full scan started.
//
// Ownership and threads: the monitor owns its scanner. It builds it, then calls `connect()`, which
// subscribes the scanner to `ItemNoLongerInProgressNotification`, and calls `disconnect()` before
// the scanner goes (a subclass that may be destroyed without its monitor calls it first in its own
// destructor). `start`, `get_next_scanned_item`, `hold...` and `release...` run on the monitor
// thread; `stop` and `return_immediately` come from the monitor's control thread and from the
// posting thread of the notification (inside the notification center). The has-work flag is written
// by the scanner's own threads and read by any thread (an atomic). The status-changed callback runs
// on whichever thread changed the flag, holding no lock of the scanner. `link_->mutex` (a plain
// mutex) orders a notification under way against `disconnect`; under it the handler takes only the
// held-items buffer's leaf mutex and whatever `return_immediately` takes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/executor_activity_view.h"
#include "sync/scanner/scanned_item.h"
#include "sync/scanner/scanned_items_held_on_pending_change_buffer.h"
#include "util/debug.h"
#include "util/native_id.h"
#include "util/notification_center.h"

namespace quarn {

class FSScanner : public DebugComponent {
 public:
  using StatusChangedCallback = std::function<void()>;

  // `scanner_name` names the subscriber (the scanner's class name).
  FSScanner(std::string scanner_name, std::string adapter_id, ExecutorActivityView& executor_activity,
            ItemID root_item_id, StatusChangedCallback status_changed_callback);
  ~FSScanner() override;
  FSScanner(const FSScanner&) = delete;
  FSScanner& operator=(const FSScanner&) = delete;

  void connect();
  void disconnect();

  virtual void start() = 0;
  // The next scanned item, or null when none came within `timeout` seconds (none: wait until one
  // comes, or until `return_immediately`). May raise the scanner inconsistencies.
  virtual ScannedItemPtr get_next_scanned_item(std::optional<double> timeout) = 0;
  // Makes a blocked `get_next_scanned_item` return soon.
  virtual void return_immediately() = 0;
  virtual void stop() { return_immediately(); }

  // Busy, or items held or released.
  bool has_work() const;
  // What the stages after the scanner wait for before they release held-back changes: the busy
  // flag, or released items about to be handed out. Items held while an executor works on them do
  // not count: they come back only after the executor's change ended, which may take as long as an
  // upload, and waiting for them would stall the pipeline meanwhile.
  bool has_work_for_later_stages() const;
  bool is_busy() const { return has_work_.load(std::memory_order_acquire); }

  void hold_scanned_item_for_pending_change_completion(const HoldKey& key, ScannedItemPtr scanned_item);
  void release_scanned_items_waiting_for_change_completion(const std::vector<HoldKey>& keys);

  const std::string& adapter_id() const { return adapter_id_; }
  const ItemID& root_item_id() const { return root_item_id_; }
  ExecutorActivityView& executor_activity() const { return executor_activity_; }

  std::optional<DebugMap> _debug_get_subcomponents() const override;
  std::optional<DebugMap> _debug_are_subcomponents_dirty() const override;

 protected:
  void enter_idle_state() { set_has_work(false); }
  void enter_busy_state() { set_has_work(true); }
  ScannedItemsHeldOnPendingChangeBuffer& held_items() { return held_items_; }
  const ScannedItemsHeldOnPendingChangeBuffer& held_items() const { return held_items_; }

  // The last change on `item` ended (completed or canceled). By default: when an item is held under
  // that key, return immediately, so that the monitor thread releases it soon.
  virtual void handle_item_no_longer_in_progress(const ExecutorItemKey& item, bool completed);

 private:
  struct Link {
    std::mutex mutex;
    FSScanner* owner = nullptr;  // guarded by mutex
  };

  void set_has_work(bool has_work);

  const std::string scanner_name_;
  const std::string adapter_id_;
  ExecutorActivityView& executor_activity_;
  const ItemID root_item_id_;
  const StatusChangedCallback status_changed_callback_;
  std::atomic<bool> has_work_{false};
  ScannedItemsHeldOnPendingChangeBuffer held_items_;
  const std::shared_ptr<Link> link_ = std::make_shared<Link>();
  std::optional<Subscription> subscription_;  // set while connected; changed on the owner's thread
};

// The mix-in of scanners that run full scans.
class FullScanSupport {
 public:
  virtual ~FullScanSupport() = default;
  virtual void initiate_full_scan(std::string_view reason) = 0;

 protected:
  // Records "FULL_SCAN_INITIATED" (module "fs_scanner_buffered", tags reason, fs_adapter_name).
  static void record_full_scan_initiated(std::string_view reason, std::string_view fs_adapter_name);
};

}  // namespace quarn
