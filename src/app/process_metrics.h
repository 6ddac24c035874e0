// The process-metrics sampler's data: one sample of this process read from /proc, and the series
// built from the samples when the sampler stops.
//
//   ProcessReader reader;                       // /proc/self, /proc/net/dev
//   ProcessMetrics metrics(ProcessReader::total_memory(), ProcessReader::num_cpus());
//   metrics.add_sample(reader.sample());        // once per interval
//   metrics.process();                          // names the threads, builds the series
//   nlohmann::json record = metrics.record();   // the twelve members plus "events"
//
// Sources: per-thread processor time from /proc/self/task/*/stat (utime, stime); processor times
// from /proc/self/stat; context switches and the memory counters (resident, virtual, ...) from
// /proc/self/status; the machine's network counters summed over the interfaces of /proc/net/dev.
//
// Threads: a reader and a metrics object belong to one thread at a time (the "PerformanceMonitor"
// thread); neither locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn {

struct MemorySize {
  static constexpr std::int64_t kb = 1024;
  static constexpr std::int64_t mb = kb * kb;
  static constexpr std::int64_t gb = mb * kb;
};

struct ThreadCPUTime {
  pid_t id = 0;
  double user_seconds = 0;
  double system_seconds = 0;
};

struct ProcessSample {
  std::chrono::system_clock::time_point time;
  std::int64_t context_switches = 0;       // voluntary plus involuntary, so far
  double cpu_percent = 0;                  // since the previous sample; 100 = one processor
  double memory_percent = 0;               // of the machine's physical memory
  std::vector<ThreadCPUTime> threads;
  std::map<std::string, double> cpu_times;          // seconds: user, system, children_user, ...
  std::map<std::string, std::int64_t> network;      // bytes_sent, bytes_recv, packets_..., err..., drop...
  std::map<std::string, std::int64_t> memory;       // bytes: rss, vms, data, ...
};

class ProcessReader {
 public:
  // `proc_root`: where /proc is (tests point it at a copy).
  explicit ProcessReader(std::string proc_root = "/proc");

  // One sample; the processor share is measured since the previous call (0 on the first).
  // Raises std::runtime_error when a file of the process cannot be read.
  ProcessSample sample();

  static std::int64_t total_memory();
  static int num_cpus();

 private:
  std::string proc_root_;
  std::optional<std::chrono::steady_clock::time_point> previous_time_;
  double previous_cpu_seconds_ = 0;
};

// Per thread key, the processor seconds used since the previous sample; plus "total". Each entry of
// `per_sample` maps the thread keys present in that sample to their processor seconds so far. A key
// keeps the highest time seen (from 0): while that is still 0 its entry is 0, else the increase
// over it, never negative; a key absent from a sample counts as 0 there.
std::map<std::string, std::vector<double>> threaded_cpu_deltas(const std::vector<std::map<std::string, double>>& per_sample);

class ProcessMetrics {
 public:
  ProcessMetrics(std::int64_t total_memory, int num_cpus);

  void add_sample(ProcessSample sample);
  std::size_t sample_count() const { return samples_.size(); }
  // The time of the first sample; none before it.
  std::optional<std::chrono::system_clock::time_point> first_sample_time() const;

  // Builds the series, naming each thread by `thread_names` (empty when unknown) followed by its id,
  // and drops the samples. Without samples, or a second time, an assertion fails.
  void process(const std::map<pid_t, std::string>& thread_names);
  // As above with ThreadNameIDMapper's names; resets the mapper afterwards.
  void process();
  bool processed() const { return processed_; }

  // The twelve members of the record; an assertion fails before `process`.
  nlohmann::json record() const;

 private:
  std::int64_t total_memory_;
  int num_cpus_;
  std::vector<ProcessSample> samples_;
  bool processed_ = false;
  nlohmann::json series_;
};

}  // namespace quarn
