// Waiting for a process to end and ending it, through pidfds (a process id reused by a new process
// after the old one ended is never mistaken for it), and the process-wide handling of SIGPIPE and of
// freed memory.
//
// Free functions; any thread may call them. They block the calling thread for up to the wait times.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace quarn {

namespace os {
class ProcessHandle;
}  // namespace os

inline constexpr std::chrono::seconds MAX_PROCESS_DIED_WAIT_TIME{60};

// True when the process ends within the wait or does not exist; false on time-out or any other
// failure.
bool confirm_process_quits(pid_t process_id,
                           std::chrono::duration<double> wait_time_in_seconds = MAX_PROCESS_DIED_WAIT_TIME);

// Whether the process is gone at the end: waits for it to quit; then asks it to terminate
// (SIGTERM) and waits again as long; then kills it (SIGKILL). A stubborn process thus costs about
// twice the wait time. Failures are logged and give false.
// The process is followed through one pidfd from the first wait to the kill, so a process that
// ends meanwhile is never mistaken for a new one that was given its id.
bool kill_after_wait(pid_t process_id, std::chrono::duration<double> wait_time_in_seconds = MAX_PROCESS_DIED_WAIT_TIME);
// The same for a process already held by its pidfd (taken when its id was known to be right).
bool kill_after_wait(const os::ProcessHandle& process,
                     std::chrono::duration<double> wait_time_in_seconds = MAX_PROCESS_DIED_WAIT_TIME);

// Writes to a pipe or socket whose reader has gone then fail with EPIPE instead of ending the
// process with SIGPIPE. Called once at start, before any thread is started; children started by
// `os::spawn_process` get the default action back.
void ignore_broken_pipe_signal();

// Memory the process frees stays with it to serve its next allocations instead of going back to the
// system at once: blocks up to 32 MiB come from the heap (not from a mapping of their own), and the
// top of a heap is given back only beyond 64 MiB free. A large read (the rows of a table of
// "sync.db") then reuses pages already mapped, where a fresh page costs a fault on first touch; the
// price is up to that much memory kept while idle. Called once at start, before any thread is
// started. No effect under a sanitizer's allocator.
void keep_freed_memory_for_reuse();

}  // namespace quarn
