/*
 * Turns a scan of the processes that have a path open into a tab-separated table and writes it as
 * one warning; when the scan throws an OSError, its text takes the table's place, so the warning
 * is still written.
 */
#include "util/error_logging/log_processes_holding_file.h"

#include <fmt/format.h>

#include "log/log.h"
#include "os/file_holders.h"
#include "os/os_error.h"

namespace quarn {

void log_processes_holding_file(const std::string& file_sys_path) {
  std::string output;
  try {
    os::FileHoldersScan scan = os::find_file_holders(file_sys_path);
    output = "PID\tFD\tCOMMAND";
    for (const auto& holder : scan.holders) {
      fmt::format_to(std::back_inserter(output), "\n{}\t{}\t{}", holder.pid, holder.fd, holder.command);
    }
    // The two notes are independent: a scan cut short before its first find adds both.
    if (scan.holders.empty()) output += "\n(no process of this user holds the file)";
    if (!scan.complete) output += "\n(the scan ran out of time; the list may be incomplete)";
  } catch (const os::OSError& error) {
    output = error.what();
  }
  QLOG_WARNING("Sync is experiencing difficult accessing file at {}. Logging data about open file handles below. \n{}",
               file_sys_path, output);
}

}  // namespace quarn
