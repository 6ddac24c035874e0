// The sampler's data: the per-thread delta table, the series built from samples, the samples read
// from this process's /proc, and the marked performance events.
#include "app/process_metrics.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/thread_utils.h"
#include "support/temp_dir.h"
#include "util/performance_events.h"

namespace quarn {
namespace {

using Times = std::vector<std::map<std::string, double>>;

// Feeds hand-made samples to threaded_cpu_deltas and ProcessMetrics, lets ProcessReader sample
// first a made-up /proc tree and then the real one, and finally drives the performance events and
// the call graph. ProcessMetrics is used in the order add_sample, process, record, and a test of
// its own expects assertions when that order is broken. The event classes live in shared
// instances, so their fixture resets them around each test.
TEST(ThreadedCpuDeltas, EachThreadGivesItsIncreaseOverItsHighestTimeSoFar) {
  struct Case {
    const char* what;
    Times samples;
    std::map<std::string, std::vector<double>> expected;
  };
  // In the last case the highest time of g4 is 2.0: its return at 1.0 gives 0, and 3.0 then gives
  // 3.0 - 2.0 = 1.0, not the 2.0 since the reading before. "total" adds up the threads of each
  // sample, so the late2 case ends with 0 + 1.0. The values are exact in binary, which lets the
  // doubles be compared with ==.
  const Case cases[] = {
      {"a thread present from the first sample gives 0 there, then its increases",
       {{{"a1", 1.0}}, {{"a1", 1.5}}, {{"a1", 3.0}}},
       {{"a1", {0, 0.5, 1.5}}, {"total", {0, 0.5, 1.5}}}},
      {"a thread that starts late gives 0 before it existed and in its first sample",
       {{{"a1", 1.0}}, {{"a1", 2.0}, {"late2", 4.0}}, {{"a1", 2.0}, {"late2", 5.0}}},
       {{"a1", {0, 1.0, 0}}, {"late2", {0, 0, 1.0}}, {"total", {0, 1.0, 1.0}}}},
      {"a thread whose time stays 0 gives 0 until it rises, and the first rise is lost",
       {{{"z3", 0.0}}, {{"z3", 2.0}}, {{"z3", 2.5}}},
       {{"z3", {0, 0, 0.5}}, {"total", {0, 0, 0.5}}}},
      {"a thread that is gone counts 0, never negative, and a return below the highest gives 0",
       {{{"g4", 2.0}}, {}, {{"g4", 1.0}}, {{"g4", 3.0}}},
       {{"g4", {0, 0, 0, 1.0}}, {"total", {0, 0, 0, 1.0}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(threaded_cpu_deltas(c.samples), c.expected) << c.what;
}

// The argument moves the clock, the context switches, the user time and the bytes sent together,
// so each expected series can be worked out from it; the memory figures stay fixed.
ProcessSample sample_at(int second, std::vector<ThreadCPUTime> threads, double cpu_percent) {
  ProcessSample sample;
  sample.time = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + second));
  sample.cpu_percent = cpu_percent;
  sample.memory_percent = 50.0;
  sample.context_switches = 10 + second;
  sample.threads = std::move(threads);
  sample.cpu_times = {{"user", 1.0 * second}, {"system", 0.5}};
  sample.network = {{"bytes_sent", 100 * second}};
  sample.memory = {{"rss", 4096}};
  return sample;
}

TEST(ProcessMetrics, TheRecordHoldsTheSeriesWithThreadsNamedByTheMapAndTheirIds) {
  ProcessMetrics metrics(2 * MemorySize::gb, 4);
  metrics.add_sample(sample_at(0, {{11, 1.0, 0.0}}, 80.0));
  // Thread 11 goes from 1.0 + 0.0 to 1.5 + 0.5 seconds, an increase of 1.0. Thread 12 is new in
  // this sample, so its 0.2 counts as 0.
  metrics.add_sample(sample_at(1, {{11, 1.5, 0.5}, {12, 0.2, 0.0}}, 150.0));
  metrics.process({{11, "SyncAppThread"}});
  const nlohmann::json record = metrics.record();
  for (const char* member : {"timestamps", "total_cpu_percent_metrics", "total_ram_metrics", "total_ram_percent_metrics",
                             "num_context_switches", "threaded_cpu_metrics", "lost_cpu_metrics", "cpu_time_metrics",
                             "network_metrics", "memory_metrics", "total_memory", "num_cpus"})
    EXPECT_TRUE(record.contains(member)) << member;
  // Together with the loop above this closes the list: a member added to the record fails here
  // until the test names it.
  EXPECT_EQ(record.size(), 12u);
  // Percentages are recorded as fractions, and 150.0 becomes 1.5 without being capped at 1.
  EXPECT_EQ(record["total_cpu_percent_metrics"], nlohmann::json::array({0.8, 1.5}));
  EXPECT_EQ(record["total_ram_metrics"], nlohmann::json::array({1024.0, 1024.0})) << "half of 2 GiB, in MiB";
  EXPECT_EQ(record["total_ram_percent_metrics"], nlohmann::json::array({0.5, 0.5}));
  EXPECT_EQ(record["num_context_switches"], nlohmann::json::array({10, 11}));
  EXPECT_EQ(record["threaded_cpu_metrics"]["SyncAppThread11"], nlohmann::json::array({0.0, 1.0}));
  EXPECT_EQ(record["threaded_cpu_metrics"]["12"], nlohmann::json::array({0.0, 0.0})) << "unnamed: the id alone";
  EXPECT_EQ(record["lost_cpu_metrics"], nlohmann::json::array({0.0, 0.5}));
  // The total is user plus system time: 0 + 0.5, then 1.0 + 0.5.
  EXPECT_EQ(record["cpu_time_metrics"]["total"], nlohmann::json::array({0.5, 1.5}));
  EXPECT_EQ(record["network_metrics"]["bytes_sent"], nlohmann::json::array({0, 100}));
  EXPECT_EQ(record["total_memory"], 2 * MemorySize::gb);
  EXPECT_EQ(record["num_cpus"], 4);
}

TEST(ProcessMetrics, ProcessingWithoutSamplesOrReadingBeforeProcessingFailsAnAssertion) {
  ProcessMetrics empty(MemorySize::gb, 1);
  EXPECT_THROW(empty.record(), AssertionError);
  EXPECT_THROW(empty.process({}), AssertionError);
  ProcessMetrics once(MemorySize::gb, 1);
  // One sample is enough for processing, even without any threads in it.
  once.add_sample(sample_at(0, {}, 0));
  once.process({});
  EXPECT_THROW(once.process({}), AssertionError);
}

// A thread that ends between the listing of the threads and the read of its file is left out, and
// the sample goes on (its file then fails to read, as a folder in its place does).
TEST(ProcessReader, AThreadWhoseFileCannotBeReadIsLeftOutOfTheSample) {
  quarn::testing::TempDir proc;
  // Files in /proc report a size of 0, so the text is read through to its end instead of being
  // copied by size.
  const auto copy = [&](const std::string& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::ifstream in(from, std::ios::binary);
    std::ofstream(to, std::ios::binary) << std::string(std::istreambuf_iterator<char>(in), {});
  };
  copy("/proc/self/stat", proc.path() / "self/stat");
  copy("/proc/self/status", proc.path() / "self/status");
  // The process's own stat line has the same layout as a thread's, so it can serve as the file of
  // thread 101.
  copy("/proc/self/stat", proc.path() / "self/task/101/stat");
  std::filesystem::create_directories(proc.path() / "self/task/102/stat");
  ProcessReader reader(proc.path().string());
  ProcessSample sample;
  ASSERT_NO_THROW(sample = reader.sample());
  ASSERT_EQ(sample.threads.size(), 1u);
  // The copied line carries this process's id, so 101 has to come from the folder name.
  EXPECT_EQ(sample.threads[0].id, 101);
}

TEST(ProcessReader, ASampleOfThisProcessShowsABusyThreadAndTheCounters) {
  std::atomic<pid_t> busy_id{0};
  std::atomic<bool> done{false};
  std::thread busy([&] {
    // Stored before done is set; the main thread waits for done and therefore sees the id.
    busy_id = current_native_thread_id();
    // Work until this thread has used 50 ms of processor time (well above the clock's tick).
    timespec used{};
    // Being volatile keeps the compiler from dropping the loop that uses up the processor time.
    volatile std::uint64_t sink = 0;
    do {
      for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    } while (used.tv_sec == 0 && used.tv_nsec < 50'000'000);
    // The flag works in both directions: true says the work is done, and the thread then spins
    // until the main thread sets it back to false. It therefore still exists under /proc/self/task
    // while the sample is taken.
    done = true;
    while (done) std::this_thread::yield();
  });
  while (!done) std::this_thread::yield();
  ProcessReader reader;
  const ProcessSample sample = reader.sample();
  // Has to come before the join, which would otherwise wait for ever.
  done = false;
  busy.join();

  bool found = false;
  for (const ThreadCPUTime& thread : sample.threads) {
    if (thread.id != busy_id) continue;
    found = true;
    // User and system time are added up because the split between the two is not fixed.
    EXPECT_GT(thread.user_seconds + thread.system_seconds, 0.0);
  }
  EXPECT_TRUE(found) << "the busy thread is among the threads of /proc/self/task";
  EXPECT_GT(sample.context_switches, 0);
  EXPECT_GT(sample.memory.at("rss"), 0);
  EXPECT_GT(sample.memory.at("vms"), sample.memory.at("rss") / 2);
  EXPECT_GT(sample.memory_percent, 0.0);
  EXPECT_GT(sample.cpu_times.at("user") + sample.cpu_times.at("system"), 0.0);
  // Only the presence is checked, since a machine without traffic may well report 0.
  EXPECT_TRUE(sample.network.contains("bytes_recv"));
  EXPECT_EQ(sample.cpu_percent, 0.0) << "no previous sample to measure from";
  EXPECT_GT(ProcessReader::total_memory(), 0);
  EXPECT_GE(ProcessReader::num_cpus(), 1);
}

// ---- Performance events

class PerformanceEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PerformanceEventMetrics::reset_shared_instance();
    CallGraphProfiler::reset_shared_instance();
  }
  // Resetting afterwards too keeps enabled marking or a running profiler from reaching later
  // tests.
  void TearDown() override { SetUp(); }
};

TEST_F(PerformanceEventsTest, MarkingDoesNothingUntilEnabledAndAFailedRunRecordsNoPoint) {
  { const PerformanceEventBlock block("before"); }
  // While marking is off, not even the name is checked; the same call throws ValueError once
  // marking is enabled.
  EXPECT_NO_THROW(PerformanceEventBlock(""));
  EXPECT_TRUE(PerformanceEventMetrics::get_shared_instance().raw_data_points().empty());

  PerformanceEventMetrics::get_shared_instance().enable_marking();
  { const PerformanceEventBlock block("scan"); }
  auto upload = mark_function_as_performance_event("upload", [](int x) { return x * 2; });
  EXPECT_EQ(upload(21), 42);
  // The exception passes through the wrapper to the caller, and the run that it ended leaves no
  // point.
  auto broken = mark_function_as_performance_event("broken", [] { throw std::runtime_error("no"); });
  EXPECT_THROW(broken(), std::runtime_error);
  EXPECT_THROW(PerformanceEventBlock(""), ValueError);
  // EXPECT_THROW checks only the type, so the call is repeated to compare the message. That it
  // throws at all is covered by the line above.
  try {
    PerformanceEventBlock("");
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Specify a valid event name!");
  }
  const auto points = PerformanceEventMetrics::get_shared_instance().raw_data_points();
  EXPECT_EQ(points.size(), 2u);
  EXPECT_EQ(points.at("scan").size(), 1u);
  EXPECT_EQ(points.at("upload").size(), 1u);
  EXPECT_FALSE(points.contains("broken"));
}

TEST_F(PerformanceEventsTest, ProcessingGivesWholeSecondsFromTheFirstSampleWithoutSignBelowADay) {
  using Clock = PerformanceEventMetrics::Clock;
  auto& events = PerformanceEventMetrics::get_shared_instance();
  const Clock::time_point zero(std::chrono::seconds(1'700'000'000));
  using std::chrono::milliseconds;
  events.add_data_point("a", zero + milliseconds(1500), zero + milliseconds(4900));
  // The start lies 2.5 s before zero and gives 2: the sign is dropped and the fraction cut. The
  // end is 25 h and 3 s after zero; whole days are dropped, which leaves 3600 + 3.
  events.add_data_point("a", zero - milliseconds(2500), zero + std::chrono::hours(25) + milliseconds(3000));
  events.process(zero);
  // Processing uses up the raw points; the results are read from metrics() instead.
  EXPECT_TRUE(events.raw_data_points().empty());
  const auto metrics = events.metrics().at("a");
  ASSERT_EQ(metrics.size(), 2u);
  // Both numbers are offsets from zero, cut to whole seconds: 1.5 gives 1 and 4.9 gives 4. The
  // second is the end, not the duration of 3.4 s.
  EXPECT_EQ(metrics[0], std::make_pair(std::int64_t{1}, std::int64_t{4}));
  EXPECT_EQ(metrics[1], std::make_pair(std::int64_t{2}, std::int64_t{3600 + 3}));
}

TEST_F(PerformanceEventsTest, TheCallGraphNestsMarkedRunsPerThreadAndIsWrittenAsCallgrind) {
  auto& profiler = CallGraphProfiler::get_shared_instance();
  { const PerformanceEventBlock ignored("not_recorded"); }
  // Marking was never enabled in this test, so starting the profiler is enough for blocks to enter
  // the call graph.
  profiler.start();
  const auto inner = [] { const PerformanceEventBlock block("inner"); };
  {
    // The nesting follows the lifetime of the blocks: both inner runs begin and end while this one
    // is alive, which makes them its callees.
    const PerformanceEventBlock outer("outer");
    inner();
    inner();
  }
  std::thread other([&] { inner(); });
  other.join();
  profiler.stop();
  { const PerformanceEventBlock after("after_stop"); }

  const auto graph = profiler.functions();
  // Just outer and inner: the blocks run before start and after stop are not in the graph.
  EXPECT_EQ(graph.size(), 2u);
  EXPECT_EQ(graph.at("outer").count, 1);
  // Two runs under outer and one on the other thread; the count of a function covers all threads,
  // that of a callee only the runs below its caller.
  EXPECT_EQ(graph.at("inner").count, 3);
  ASSERT_TRUE(graph.at("outer").callees.contains("inner"));
  EXPECT_EQ(graph.at("outer").callees.at("inner").count, 2) << "the other thread's run is at its own top";
  const std::string text = profiler.callgrind_text();
  EXPECT_TRUE(text.starts_with("# callgrind format\n")) << text;
  EXPECT_NE(text.find("events: Microseconds\n"), std::string::npos);
  EXPECT_NE(text.find("fn=outer\n"), std::string::npos);
  EXPECT_NE(text.find("cfn=inner\ncalls=2 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn
