// The developer profilers: the switch that is only built when a profiler is on, the folder it
// empties (and refuses when it is not this user's own), the call-graph file, and the sampler
// thread that writes its data file, or logs and ends when it has nothing to process.
#include "app/profiling_dispatcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "app/performance_monitor.h"
#include "conf/configuration.h"
#include "support/log_capture.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "sync/core/sync_thread.h"
#include "util/performance_events.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;

// Runs the profilers against a throwaway directory. TMPDIR points into it, so the dispatcher's
// output folder resolves to temp_/performance_data. The switches, the event metrics and the call
// graph are process-wide, so SetUp turns both switches off and resets the shared instances before
// a test changes them. The first three tests go through ProfilingDispatcher; the last two drive
// PerformanceMonitor directly, where stop() has to be followed by wait_for_end() before the data
// file is looked at.
class ProfilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_switches(false, false);
    PerformanceEventMetrics::reset_shared_instance();
    CallGraphProfiler::reset_shared_instance();
  }
  // Repeats SetUp so that a switch left on here does not reach later tests in the same process.
  void TearDown() override { SetUp(); }

  static void set_switches(bool call_graph, bool sampler) {
    Configuration::get_shared_instance()
        .set("profiler.cpu.call_graph.enabled", call_graph)
        .set("profiler.cpu.process_sampler.enabled", sampler);
  }

  test_support::TempDir temp_;
  // Has to stay below temp_: its initializer reads temp_.path(), and members are built in
  // declaration order and destroyed in reverse.
  test_support::ScopedEnvironmentVariable tmpdir_{"TMPDIR", temp_.path().string()};
};

TEST_F(ProfilingTest, WithBothSwitchesOffNoDispatcherIsBuiltAndNoFolderTouched) {
  EXPECT_FALSE(ProfilingDispatcher::profiling_enabled());
  EXPECT_EQ(ProfilingDispatcher::make_if_enabled(), nullptr);
  EXPECT_FALSE(fs::exists(temp_ / "performance_data"));
  set_switches(true, false);
  EXPECT_TRUE(ProfilingDispatcher::profiling_enabled());
  set_switches(false, true);
  EXPECT_TRUE(ProfilingDispatcher::profiling_enabled());
  // The path is asked for without a dispatcher having been built, so it comes from TMPDIR alone.
  EXPECT_EQ(ProfilingDispatcher::output_folder_sys_path(), (temp_ / "performance_data").string());
}

TEST_F(ProfilingTest, TheDispatcherEmptiesItsFolderAndWritesTheCallGraphWhenItStops) {
  // A file inside a subfolder makes the emptying recursive; removing plain entries at the top
  // would not be enough.
  fs::create_directories(temp_ / "performance_data" / "old");
  std::ofstream(temp_ / "performance_data" / "old" / "stale.txt") << "x";
  set_switches(true, false);
  const auto dispatcher = ProfilingDispatcher::make_if_enabled();
  ASSERT_NE(dispatcher, nullptr);
  // Checked before start_profiling(), so the emptying has to happen while the dispatcher is built.
  EXPECT_TRUE(fs::is_empty(temp_ / "performance_data"));
  // The mask keeps the nine rwx bits, which must be exactly 0700.
  EXPECT_EQ(fs::status(temp_ / "performance_data").permissions() & fs::perms::all, fs::perms::owner_all);

  dispatcher->start_profiling();
  {
    // The inner block is destroyed first and both end before the stop, giving one caller and one
    // callee: fn= names the caller, cfn= the function it calls.
    const PerformanceEventBlock outer("start_sync");
    const PerformanceEventBlock inner("build_framework");
  }
  dispatcher->stop_profiling();
  const std::string text = read_file(temp_ / "performance_data" / "callgrind.out");
  EXPECT_TRUE(text.starts_with("# callgrind format")) << text;
  EXPECT_NE(text.find("fn=start_sync"), std::string::npos) << text;
  EXPECT_NE(text.find("cfn=build_framework"), std::string::npos) << text;
}

TEST_F(ProfilingTest, AFolderThatIsALinkIsLeftAloneAndNothingIsProfiled) {
  test_support::TempDir victim;
  std::ofstream(victim / "keep.txt") << "mine";
  fs::create_directory_symlink(victim.path(), temp_ / "performance_data");
  // Both switches are on, so the missing monitor below comes from the refused folder and not from
  // a sampler that was off.
  set_switches(true, true);
  test_support::LogCapture log;
  ProfilingDispatcher dispatcher;
  EXPECT_FALSE(dispatcher.usable());
  EXPECT_TRUE(log.contains("Profiling is switched on but its folder cannot be used"));
  dispatcher.start_profiling();
  dispatcher.stop_profiling();
  EXPECT_EQ(read_file(victim / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(victim / "callgrind.out"));
  EXPECT_EQ(dispatcher.performance_monitor(), nullptr);
}

TEST_F(ProfilingTest, TheSamplerWritesItsSeriesAndTheMarkedEventsWhenStopped) {
  const fs::path data = temp_ / "process_metrics.data";
  std::atomic<int> taken{0};
  ProcessReader reader;
  PerformanceMonitor monitor({.interval = Seconds(0.001), .output_file_sys_path = data.string(), .take_sample = [&] {
                                ++taken;
                                return reader.sample();
                              }});
  // Stored before the sampler starts, so that its samples can label this thread's series.
  ThreadNameIDMapper::get_shared_instance().store_current_thread_name("TestMain");
  monitor.start();
  ASSERT_TRUE(quarn::testing::wait_until([&] { return monitor.sample_count() >= 3; }));
  { const PerformanceEventBlock block("while_sampled"); }
  monitor.stop();
  // The file is read once the thread has ended, because it is written on the way out.
  ASSERT_TRUE(monitor.wait_for_end(Seconds(30)));
  const auto record = nlohmann::json::parse(read_file(data));
  EXPECT_EQ(record.size(), 13u) << "twelve members and the events";
  EXPECT_GE(record["timestamps"].size(), 3u);
  EXPECT_EQ(record["timestamps"].size(), record["threaded_cpu_metrics"]["total"].size());
  EXPECT_EQ(record["events"]["while_sampled"].size(), 1u);
  bool named = false;
  // Compares the start of the key, so whatever follows the name does not matter.
  for (const auto& [key, series] : record["threaded_cpu_metrics"].items()) named = named || key.starts_with("TestMain");
  EXPECT_TRUE(named) << record["threaded_cpu_metrics"].dump();
  EXPECT_TRUE(ThreadNameIDMapper::get_shared_instance().thread_names_by_ids().empty()) << "reset after processing";
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProfilingTest, StoppingBeforeTheFirstSampleIsLoggedAndTheThreadEnds) {
  test_support::LogCapture log;
  const fs::path data = temp_ / "process_metrics.data";
  // With an hour between samples, the 30-second wait below also shows that stop() cuts the
  // interval short.
  PerformanceMonitor monitor({.interval = Seconds(3600), .output_file_sys_path = data.string()});
  monitor.start();
  monitor.stop();
  ASSERT_TRUE(monitor.wait_for_end(Seconds(30)));
  EXPECT_TRUE(log.contains("Exception in performance monitor thread: "));
  EXPECT_TRUE(log.contains(". Shutting down thread."));
  EXPECT_FALSE(fs::exists(data));
}

}  // namespace
}  // namespace quarn
