/*
 * Samples the process on a thread of its own and, once told to stop, turns the samples and the
 * marked events into one JSON file. The monitor and the thread share a State: start hands the
 * thread its own pointer to it, and stop sets the flag there and wakes the loop. Processing and
 * writing follow the loop on the same thread, so wait_for_end, not stop, tells when that work is
 * over.
 */
#include "app/performance_monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "desktop_utils/exc_info.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "util/performance_events.h"

namespace quarn {
namespace {

// Writes the file anew (0600), never through a link at its path.
void write_data_file(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", path, std::strerror(errno)));
  while (!data.empty()) {
    // A write may take only part of the data; what was taken is dropped from the front and the
    // loop writes the rest.
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // close may change errno, so the cause is kept before it.
      const int saved = errno;
      ::close(fd);
      throw std::runtime_error(fmt::format("Cannot write {}: {}", path, std::strerror(saved)));
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  ::close(fd);
}

}  // namespace

struct PerformanceMonitor::State {
  Options options;
  std::mutex mutex;  // guards the two members below
  std::condition_variable stop_requested;
  bool stopping = false;
  std::size_t samples = 0;

  void run() {
    try {
      ProcessMetrics metrics(ProcessReader::total_memory(), ProcessReader::num_cpus());
      for (;;) {
        {
          std::unique_lock lock(mutex);
          // Waiting on the condition instead of sleeping lets stop cut an interval short, and the
          // flag is tested before the wait, so an earlier stop is not missed. The first sample
          // comes one interval after the start: at 1 s, a stop after 0.5 s leaves no samples.
          if (stop_requested.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.interval),
                                      [this] { return stopping; }))
            break;
        }
        // The sample is taken without the lock, so stop and sample_count need not wait for it.
        metrics.add_sample(options.take_sample());
        std::lock_guard lock(mutex);
        ++samples;
        QLOG_DEBUG("Performance monitor took sample {}", samples);
      }
      QLOG_INFO("Processing the process metrics.");
      // The time is read before process(), which clears the samples. Without samples it is empty,
      // but process() then refuses to run before the value is used below.
      const auto zero = metrics.first_sample_time();
      QLOG_INFO("Calculating threaded cpu metrics.");
      metrics.process();
      QLOG_INFO("Calculating performance events metrics.");
      auto& events = PerformanceEventMetrics::get_shared_instance();
      events.process(*zero);
      nlohmann::json record = metrics.record();
      nlohmann::json by_name = nlohmann::json::object();
      for (const auto& [name, points] : events.metrics()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [start, stop] : points) list.push_back(nlohmann::json::array({start, stop}));
        by_name[name] = std::move(list);
      }
      record["events"] = std::move(by_name);
      QLOG_INFO("Performance monitor dumping statistics to file.");
      write_data_file(options.output_file_sys_path, record.dump());
    } catch (const std::exception& error) {
      QLOG_OPT(::quarn::log::Level::ERROR, ({.exc_info = true}),
               "Exception in performance monitor thread: {}. Shutting down thread.", error.what());
    }
  }
};

PerformanceMonitor::PerformanceMonitor(Options options) : state_(std::make_shared<State>()) {
  if (!options.take_sample) {
    // One reader serves all the calls, because it remembers the previous processor time that the
    // next percentage is measured from.
    auto reader = std::make_shared<ProcessReader>();
    options.take_sample = [reader] { return reader->sample(); };
  }
  state_->options = std::move(options);
  PerformanceEventMetrics::get_shared_instance().enable_marking();
}

PerformanceMonitor::~PerformanceMonitor() = default;

void PerformanceMonitor::start() {
  thread_ = std::make_shared<SyncThread>([state = state_] { state->run(); }, "PerformanceMonitor", true);
  thread_->start();
}

void PerformanceMonitor::stop() {
  // Setting the flag under the mutex keeps it from falling between the thread's test of the flag
  // and its sleep, where the wake-up would be lost.
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->stop_requested.notify_all();
}

// A monitor that was never started counts as ended.
bool PerformanceMonitor::wait_for_end(Seconds timeout) { return !thread_ || thread_->wait_for_end(timeout); }

std::size_t PerformanceMonitor::sample_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->samples;
}

}  // namespace quarn
