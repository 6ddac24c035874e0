/*
 * Turns two configuration switches into profilers that run between a start and a stop and leave
 * their results in one private folder. The constructor claims that folder by emptying it, and a
 * failure there leaves usable_ false, which makes start_profiling do nothing. What start_profiling
 * began is remembered in call_graph_started_ and performance_monitor_, so stop_profiling goes by
 * what was started and not by the switches. The call-graph text is written here, while the sampler
 * only gets the path of its file.
 */
#include "app/profiling_dispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "app/performance_monitor.h"
#include "conf/configuration.h"
#include "log/log.h"
#include "util/performance_events.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

const Configuration& config() { return Configuration::get_shared_instance(); }

bool call_graph_enabled() { return config().get_bool("profiler.cpu.call_graph.enabled"); }
bool process_sampler_enabled() { return config().get_bool("profiler.cpu.process_sampler.enabled"); }

// Whether the path is a folder of this user (not a link to one).
bool is_own_folder(const std::string& path) {
  // lstat describes a link itself and not its target, so a link to a folder of this user fails the
  // S_ISDIR test.
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

// Empties the folder and makes it anew, 0700; raises why it cannot.
void make_empty_private_folder(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    if (!is_own_folder(path))
      throw std::runtime_error(fmt::format("{} is a link, no folder, or another user's", path));
    fs::remove_all(path);  // never follows links inside
  } else if (errno != ENOENT) {
    // A path that does not exist yet is the one lstat failure that may go on, as there is nothing
    // to empty.
    throw std::runtime_error(fmt::format("Cannot look at {}: {}", path, std::strerror(errno)));
  }
  // mkdir fails when the name exists, even as a link, so something put there since the removal
  // ends in an error and is not taken over.
  if (::mkdir(path.c_str(), 0700) != 0)
    throw std::runtime_error(fmt::format("Cannot make {}: {}", path, std::strerror(errno)));
  if (!is_own_folder(path)) throw std::runtime_error(fmt::format("{} was replaced while it was made", path));
}

void write_private_output(const std::string& path, const std::string& data) {
  // O_NOFOLLOW refuses a link only as the last part of the path; the folder above it was checked
  // when it was made.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", path, std::strerror(errno)));
  std::string_view rest = data;
  while (!rest.empty()) {
    // write may take only a part: of 10 bytes with 4 taken, the next round offers the last 6.
    const ssize_t put = ::write(fd, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  ::close(fd);
  // Bytes left over are the sign of a failed write, as the loop ends early only on an error or a
  // zero count. The short file stays in the folder.
  if (!rest.empty()) throw std::runtime_error(fmt::format("Cannot write {}", path));
}

}  // namespace

bool ProfilingDispatcher::profiling_enabled() { return call_graph_enabled() || process_sampler_enabled(); }

std::string ProfilingDispatcher::output_folder_sys_path() {
  std::error_code error;
  // The overload with an error code does not raise when the system's folder cannot be used, which
  // leads to the fallback below.
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = "/tmp";
  return (temp / kFolderName).string();
}

std::unique_ptr<FrameworkProfiler> ProfilingDispatcher::make_if_enabled() {
  if (!profiling_enabled()) return nullptr;
  return std::make_unique<ProfilingDispatcher>();
}

ProfilingDispatcher::ProfilingDispatcher(std::optional<std::string> folder)
    : folder_(folder ? std::move(*folder) : output_folder_sys_path()) {
  // The exception ends here, so a folder that cannot be used costs the profile but not the start
  // of the framework.
  try {
    make_empty_private_folder(folder_);
    usable_ = true;
  } catch (const std::exception& error) {
    QLOG_ERROR("Profiling is switched on but its folder cannot be used, so nothing is profiled: {}", error.what());
  }
}

ProfilingDispatcher::~ProfilingDispatcher() {
  if (performance_monitor_) performance_monitor_->stop();
}

void ProfilingDispatcher::start_profiling() {
  if (!usable_) return;
  if (call_graph_enabled()) {
    QLOG_INFO("Starting the call-graph profiler");
    CallGraphProfiler::get_shared_instance().start();
    call_graph_started_ = true;
  }
  if (process_sampler_enabled() && !performance_monitor_) {
    const auto interval = config().get_int("profiler.cpu.process_sampler.sample_interval");
    QLOG_INFO("Starting the performance monitor, one sample every {} s", interval);
    // The interval is at least one second: a configured 0 or -5 gives 1.0, and 30 stays 30.0.
    performance_monitor_ = std::make_unique<PerformanceMonitor>(PerformanceMonitor::Options{
        .interval = Seconds(static_cast<double>(std::max<std::int64_t>(1, interval))),
        .output_file_sys_path = (fs::path(folder_) / kProcessMetricsFileName).string(),
    });
    performance_monitor_->start();
  }
}

void ProfilingDispatcher::stop_profiling() {
  if (call_graph_started_) {
    // Cleared first, so a second stop does not write the profile again, even when this write
    // fails.
    call_graph_started_ = false;
    auto& profiler = CallGraphProfiler::get_shared_instance();
    profiler.stop();
    try {
      write_private_output((fs::path(folder_) / kCallGraphFileName).string(), profiler.callgrind_text());
      QLOG_INFO("The call-graph profile is written to {}", (fs::path(folder_) / kCallGraphFileName).string());
    } catch (const std::exception& error) {
      QLOG_ERROR("The call-graph profile cannot be written: {}", error.what());
    }
  }
  if (performance_monitor_) {
    performance_monitor_->stop();
    // The sampler writes on its own thread; a stop on the way out of the process gives it a moment
    // (within the stop's own deadline) so that the file is not lost to the exit.
    if (!performance_monitor_->wait_for_end(kSamplerWriteBudget))
      QLOG_WARNING("The performance monitor is still writing its statistics");
  }
}

}  // namespace quarn
