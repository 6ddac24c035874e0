// The mirror mode's cloud scanner: the cloud scanner (quarn_fs_scanner.h) with the full listing as
// its scan-buffer source (`QuarnFullScanBuffer`) and `Gen4OlvecEventDataSource` as its feed. A
// start without a stored feed position lists the tree ("Startup"); so do the feed's events the
// shadow cannot follow and the service's control events.
//
// Starting a listing drops the feed's queued events, the initial items still waiting and the held
// items, then starts the buffer, over again when one is running. A control event starts a listing
// only while none runs; it is asked for from the control-event thread and started at the monitor
// thread's next call (see the base). Every listing thus starts on the monitor thread, the one
// thread that reads the sources: starts never overlap each other or a read, without a lock (a lock
// would be held across the feed's reset, a network call).
//
// Threads as the base.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sync/scanner/fs_scanner.h"
#include "sync/scanner/quarn/control_event_processor.h"
#include "sync/scanner/quarn/gen4/gen4_olvec_event_data_source.h"
#include "sync/scanner/quarn/gen4/quarn_full_scan_buffer.h"
#include "sync/scanner/quarn/quarn_fs_scanner.h"

namespace quarn {

struct Gen4QuarnFSScannerArguments {
  // The monitor's count of processed item changes; read by the listing's "GAT_SIZE".
  std::function<std::uint64_t()> item_change_count;
  QuarnFSScannerArguments scanner;
  std::shared_ptr<QuarnServerAPI> api;
  std::shared_ptr<const QuarnListingNativeStateSource> listing_native_states;
  std::string api_url;
  std::filesystem::path spool_folder;
  ScanBuffer::AllNativeIds shadow_native_ids;
  // The listing's retry pacing and clock (defaults as QuarnFullScanBufferOptions).
  double initial_retry_delay = 5.0;
  double maximum_retry_delay = 600.0;
  std::function<double()> clock;
  std::function<void(double seconds)> wait;
  ControlEventProcessorOptions control_event_options;
};

class Gen4QuarnFSScanner final : public QuarnFSScanner, public FullScanSupport {
 public:
  explicit Gen4QuarnFSScanner(Gen4QuarnFSScannerArguments arguments);
  ~Gen4QuarnFSScanner() override;

  void initiate_full_scan(std::string_view reason) override;
  void return_immediately() override;

  QuarnFullScanBuffer& scan_buffer() { return *scan_buffer_; }

 protected:
  void initiate_scan(std::string_view reason) override { initiate_full_scan(reason); }
  void initiate_scan_for_control_event(std::string_view reason) override;

 private:
  void start_listing(std::string_view reason);

  std::function<std::uint64_t()> item_change_count_;
  QuarnFullScanBuffer* scan_buffer_ = nullptr;  // owned by the base's sources
};

}  // namespace quarn
