#include "app/parent_process.h"

#include <unistd.h>

#include "log/log.h"

namespace quarn {

std::optional<os::ProcessHandle> take_parent_process(std::optional<pid_t> parent_process_id) {
  if (!parent_process_id) return std::nullopt;
  std::optional<os::ProcessHandle> parent = os::ProcessHandle::open(*parent_process_id);
  if (!parent) return std::nullopt;
  const std::optional<std::uint64_t> started = os::process_start_time(*parent_process_id);
  const std::optional<std::uint64_t> own_start = os::process_start_time(::getpid());
  // The start time read by id belongs to the process of the pidfd only while that process still
  // lives after the read.
  if (parent->has_exited()) return std::nullopt;
  if (started && own_start && *started > *own_start) {
    QLOG_WARNING("Process {} started after this one: it is not the parent process it was given, whose id was reused",
                 *parent_process_id);
    return std::nullopt;
  }
  return parent;
}

}  // namespace quarn
