#include "desktop_utils/process_utils.h"

#include <malloc.h>
#include <signal.h>

#include <exception>
#include <optional>
#include <string>

#include "desktop_utils/log/log.h"
#include "os/process.h"

namespace quarn {

namespace {

// How long a killed process may take to be reported gone (SIGKILL is delivered asynchronously).
constexpr std::chrono::seconds KILL_SETTLE_TIME{5};

std::chrono::milliseconds to_millis(std::chrono::duration<double> wait) {
  if (wait.count() <= 0) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(wait);
}

// "sleep (pid 4242)" for log lines.
std::string describe(pid_t process_id) {
  std::optional<std::string> name = os::process_name(process_id);
  return name ? *name + " (pid " + std::to_string(process_id) + ")" : "pid " + std::to_string(process_id);
}

}  // namespace

bool confirm_process_quits(pid_t process_id, std::chrono::duration<double> wait_time_in_seconds) {
  try {
    std::optional<os::ProcessHandle> process = os::ProcessHandle::open(process_id);
    if (!process) return true;
    return process->wait_for_exit(to_millis(wait_time_in_seconds));
  } catch (const std::exception& e) {
    QLOG_DEBUG("Could not wait for process {} to quit: {}", process_id, e.what());
    return false;
  }
}

bool kill_after_wait(pid_t process_id, std::chrono::duration<double> wait_time_in_seconds) {
  try {
    // One pidfd for the whole of it: once the process has ended its id may name another process,
    // which a second look-up by id would then signal.
    std::optional<os::ProcessHandle> process = os::ProcessHandle::open(process_id);
    if (!process) return true;
    return kill_after_wait(*process, wait_time_in_seconds);
  } catch (const std::exception& e) {
    QLOG_ERROR("Exception raised while waiting for process {} with pid {} to die. Exception: {}",
               "pid " + std::to_string(process_id), process_id, e.what());
    return false;
  }
}

bool kill_after_wait(const os::ProcessHandle& process, std::chrono::duration<double> wait_time_in_seconds) {
  const pid_t process_id = process.pid();
  std::string process_text = "pid " + std::to_string(process_id);
  try {
    process_text = describe(process_id);  // for the log lines; read while the process is fresh
    if (process.wait_for_exit(to_millis(wait_time_in_seconds))) return true;
    if (!process.send_signal(SIGTERM) || process.wait_for_exit(to_millis(wait_time_in_seconds))) return true;
    QLOG_WARNING("Terminate failed to end process after {} seconds. Attempting to kill {}",
                 wait_time_in_seconds.count(), process_text);
    if (!process.send_signal(SIGKILL)) return true;
    if (!process.wait_for_exit(KILL_SETTLE_TIME)) {
      QLOG_WARNING("process {} with id {} would not die even after calling terminate and kill.", process_text,
                   process_id);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    QLOG_ERROR("Exception raised while waiting for process {} with pid {} to die. Exception: {}", process_text,
               process_id, e.what());
    return false;
  }
}

void ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void keep_freed_memory_for_reuse() {
  constexpr int kLargestHeapBlock = 32 << 20;  // glibc's largest allowed mmap threshold on 64 bits
  constexpr int kKeptFreeTop = 64 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  ::mallopt(M_TRIM_THRESHOLD, kKeptFreeTop);
}

}  // namespace quarn
