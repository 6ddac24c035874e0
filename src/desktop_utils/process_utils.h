// Waiting for a process to end and ending it, through pidfds (a process id reused by a new process
// after the old one ended is never mistaken for it).
//
// Free functions; any thread may call them. They block the calling thread for up to the wait times.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace quarn {

inline constexpr std::chrono::seconds MAX_PROCESS_DIED_WAIT_TIME{60};

// True when the process ends within the wait or does not exist; false on time-out or any other
// failure.
bool confirm_process_quits(pid_t process_id,
                           std::chrono::duration<double> wait_time_in_seconds = MAX_PROCESS_DIED_WAIT_TIME);

// Whether the process is gone at the end: waits for it to quit; then asks it to terminate
// (SIGTERM) and waits again as long; then kills it (SIGKILL). A stubborn process thus costs about
// twice the wait time. Failures are logged and give false.
bool kill_after_wait(pid_t process_id, std::chrono::duration<double> wait_time_in_seconds = MAX_PROCESS_DIED_WAIT_TIME);

}  // namespace quarn
