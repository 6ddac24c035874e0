// The mirror mode's cloud monitor: a `QuarnFSMonitor` whose scanner is a `Gen4QuarnFSScanner`
// built from what the monitor's state store kept (feed position, scanned items, sequence ids,
// pending echoes, lock items), over the monitor's raw shadow, with the monitor's gate and its count
// of processed item changes. Threads and locks as the base.
#pragma once

#include <memory>

#include "sync/monitor/quarn/quarn_fs_monitor.h"
#include "sync/scanner/quarn/gen4/gen4_quarn_fs_scanner.h"

namespace quarn {

struct Gen4QuarnFSMonitorArguments {
  QuarnFSMonitorArguments quarn;
  // The feed's native-state source and the listing's (the cloud adapter's builders).
  std::shared_ptr<const OlvecNativeStateSource> olvec_native_states;
  std::shared_ptr<const QuarnListingNativeStateSource> listing_native_states;
  // The configured API address (`api.url`): the only host a listing link may name.
  std::string api_url;
  QuarnOlvecStreamOptions stream_options;
  double max_olvec_timeout_while_awaiting_pending_changes = 2.0;
  // The listing's retry pacing and clock.
  double initial_listing_retry_delay = 5.0;
  double maximum_listing_retry_delay = 600.0;
  std::function<double()> listing_clock;
  std::function<void(double seconds)> listing_wait;
  ControlEventProcessorOptions control_event_options;
};

class Gen4QuarnFSMonitor final : public QuarnFSMonitor {
 public:
  explicit Gen4QuarnFSMonitor(Gen4QuarnFSMonitorArguments arguments);
  ~Gen4QuarnFSMonitor() override;

  Gen4QuarnFSScanner& gen4_scanner() const { return static_cast<Gen4QuarnFSScanner&>(scanner()); }

 protected:
  std::unique_ptr<FSScanner> create_scanner() override;

 private:
  Gen4QuarnFSMonitorArguments arguments_;  // what create_scanner needs (the base's part moved out)
};

}  // namespace quarn
