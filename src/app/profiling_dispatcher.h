// The developer profiling switch. When either profiler is switched on (`-y`:
// profiler.cpu.call_graph.enabled, `-pt`: profiler.cpu.process_sampler.enabled), the sync framework
// builds one dispatcher, starts it with the framework and stops it with the framework:
//   - the call-graph profiler records the marked performance events (util/performance_events.h)
//     as a call graph and writes it in the callgrind format to "callgrind.out" when it stops;
//   - the process-metrics sampler ("PerformanceMonitor", app/performance_monitor.h) samples the
//     process every profiler.cpu.process_sampler.sample_interval seconds (-ps) and writes
//     "process_metrics.data" on its own thread once it is told to stop; the stop waits for that
//     write, bounded by `kSamplerWriteBudget` and the framework stop's deadline.
// Both files go into the folder "performance_data" of the system's temporary folder ($TMPDIR, else
// /tmp), which the dispatcher empties when it is built. Because that folder sits in a folder other
// users may write to, the dispatcher only empties and uses a real folder of this user (never a
// symbolic link, never someone else's), makes it 0700 and writes its files 0600 without following
// links; when it cannot have such a folder it logs why and profiles nothing.
//
// Ownership: the framework owns the dispatcher. Threads: the framework's control thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_utils/seconds.h"

#include "sync/framework/sync_framework.h"

namespace quarn {

class PerformanceMonitor;

class ProfilingDispatcher final : public FrameworkProfiler {
 public:
  static constexpr std::string_view kFolderName = "performance_data";
  static constexpr std::string_view kCallGraphFileName = "callgrind.out";
  static constexpr std::string_view kProcessMetricsFileName = "process_metrics.data";
  // How long a stop waits for the sampler's file (less inside a shorter join deadline).
  static constexpr Seconds kSamplerWriteBudget{2.0};

  // Whether either profiler is switched on.
  static bool profiling_enabled();
  // The output folder: "performance_data" in the system's temporary folder.
  static std::string output_folder_sys_path();
  // The framework's factory: a dispatcher when profiling is enabled, else none (and nothing is
  // touched).
  static std::unique_ptr<FrameworkProfiler> make_if_enabled();

  // Empties the output folder (`folder`; none: output_folder_sys_path()).
  explicit ProfilingDispatcher(std::optional<std::string> folder = std::nullopt);
  ~ProfilingDispatcher() override;

  void start_profiling() override;
  void stop_profiling() override;

  // The sampler while it runs (tests).
  PerformanceMonitor* performance_monitor() const { return performance_monitor_.get(); }
  bool usable() const { return usable_; }

 private:
  std::string folder_;
  bool usable_ = false;
  bool call_graph_started_ = false;
  std::unique_ptr<PerformanceMonitor> performance_monitor_;
};

}  // namespace quarn
