// The mirror mode's local monitor: a `LocalFSMonitor` whose scanner walks the real sync folder
// (sync/scanner/local/gen4/gen4_local_fs_scanner) and whose pipeline is, first to last, the
// top-down delete filter (a removed tree becomes one delete of its top folder), the reordering
// native event builder (changes in an order the tree allows, compared with the reorderer's own
// shadow) and the non-streaming local sync event builder (atomic saves become one EDIT; nothing
// leaves while the scanner or an earlier stage has work), into the local queue. A folder turned
// into a package (or back) is one whose inode the shadow holds under the other kind.
//
// Threads and locks as the base.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/local_fs_observer/local_fs_observer.h"
#include "sync/monitor/local/local_fs_monitor.h"
#include "sync/scanner/local/gen4/gen4_local_fs_scanner.h"

namespace quarn {

struct Gen4LocalFSMonitorArguments {
  LocalFSMonitorArguments local;
  // Seams of the scanner (none: the configuration's values and the system's clock and watch).
  std::optional<double> settle_time;
  std::optional<double> retry_unexpandable_nodes_timeout;
  std::function<double()> utc_clock;
  LocalFSObserver::EmitterFactory emitter_factory;
  // The local sync event builder's clocks (tests).
  std::function<double()> pipeline_clock;
};

class Gen4LocalFSMonitor final : public LocalFSMonitor {
 public:
  explicit Gen4LocalFSMonitor(Gen4LocalFSMonitorArguments arguments);
  ~Gen4LocalFSMonitor() override;

  Gen4LocalFSScanner& gen4_scanner() const { return static_cast<Gen4LocalFSScanner&>(scanner()); }

 protected:
  std::unique_ptr<FSFilterPipeline> create_filter_pipeline() override;
  std::unique_ptr<FSScanner> create_scanner() override;
  bool is_package_folder_transition(const LocalNativeState& new_state, const ScannedItem& scanned_item) override;
  // Also keeps back an item whose folder the shadow does not hold: the walk hands out folders
  // before their contents, so that folder was held for an executor's change, and its release
  // starts the walk that brings both. Passed on, the item would wait in the reorderer for a parent
  // that does not come, expire, and reach the sync event builder without a parent item id.
  bool place_scanned_item_on_hold_if_pending_change_exists(const ScannedItemPtr& scanned_item) override;

 private:
  Gen4LocalFSMonitorArguments arguments_;  // the scanner's seams (the base's part moved out)
};

}  // namespace quarn
