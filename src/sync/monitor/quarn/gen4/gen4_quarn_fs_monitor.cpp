/*
 * Supplies the two things the mirror mode adds to the shared cloud monitor: the scanner it runs
 * and the order in which that scanner is taken down. The scanner gets stored state and pacing
 * values, plus callbacks that read this monitor while it works, so it must not outlive the
 * monitor.
 */
#include "sync/monitor/quarn/gen4/gen4_quarn_fs_monitor.h"

#include <mutex>

#include "sync/core/fs_shadow.h"

namespace quarn {

// The base takes just the `quarn` part, so the other fields are still intact when the second move
// stores them; `arguments_.quarn` is moved-from and must not be read later.
Gen4QuarnFSMonitor::Gen4QuarnFSMonitor(Gen4QuarnFSMonitorArguments arguments)
    : QuarnFSMonitor(std::move(arguments.quarn)), arguments_(std::move(arguments)) {}

Gen4QuarnFSMonitor::~Gen4QuarnFSMonitor() {
  // The scanner's threads call back into this object: end them while it is whole.
  if (has_scanner()) {
    // The feed thread ends before the scanner is disconnected; a monitor that never got a scanner
    // skips both.
    gen4_scanner().end_olvec_thread();
    scanner().disconnect();
  }
}

std::unique_ptr<FSScanner> Gen4QuarnFSMonitor::create_scanner() {
  QuarnFSScannerArguments scanner =
      scanner_arguments("Gen4QuarnFSScanner", arguments_.olvec_native_states, arguments_.stream_options,
                        arguments_.max_olvec_timeout_while_awaiting_pending_changes);
  // The spool folder is the directory that holds the monitor database.
  return std::make_unique<Gen4QuarnFSScanner>(Gen4QuarnFSScannerArguments{
      .item_change_count = [this] { return item_change_count(); },
      .scanner = std::move(scanner),
      .api = api(),
      .listing_native_states = arguments_.listing_native_states,
      .api_url = arguments_.api_url,
      .spool_folder = std::filesystem::path(monitor_db_path()).parent_path(),
      .shadow_native_ids = [this] { return all_native_ids(); },
      .initial_retry_delay = arguments_.initial_listing_retry_delay,
      .maximum_retry_delay = arguments_.maximum_listing_retry_delay,
      .clock = arguments_.listing_clock,
      .wait = arguments_.listing_wait,
      .control_event_options = arguments_.control_event_options,
  });
}

}  // namespace quarn
