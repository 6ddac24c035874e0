// The parent process given with -ppid, which the program waits for before it starts (a restart by
// the updater hands the old process's id over).
//
//   std::optional<os::ProcessHandle> parent = take_parent_process(arguments.parent_process_id);  // at once
//   ...
//   if (parent && !kill_after_wait(*parent)) ...                                            // later
//
// The process is taken by its pidfd as the first thing the program does, so that every later wait
// and signal reaches that process and no other. An id that names a process started after this one
// cannot be the one this program was given (the id was reused after the given process had ended):
// it counts as ended, and that process is never waited for nor signalled.
//
// Free functions for the start-up, on the main thread.
#pragma once

#include <sys/types.h>

#include <optional>

#include "os/process.h"

namespace quarn {

// The process with that id while it is the one this program was given; none when there is no id,
// no such process, or the id names a process younger than this one.
std::optional<os::ProcessHandle> take_parent_process(std::optional<pid_t> parent_process_id);

}  // namespace quarn
