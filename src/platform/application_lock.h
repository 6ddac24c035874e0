// The single-instance lock of the program: a file in the application data folder, locked for the
// life of the process that holds it.
//
// The lock is taken once, by the start-up code; any thread may ask, and this module's state (the
// open file and its path) is guarded by its internal mutex.
#pragma once

#include <string>

namespace quarn {

// The lock file: "." + client.app_name + " running" in the application data folder (made when
// missing), beside the databases it guards, whatever the session's environment: a process started
// with XDG_RUNTIME_DIR and one started without it (ssh, cron) meet the same lock. Per user, so that
// no other user can hold it.
std::string get_application_lock_file_sys_path();

// True when this process now holds the single-instance lock (also when it held it already). The
// file is opened with O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode 0600, and locked with
// flock(LOCK_EX | LOCK_NB); it stays open for the life of the process, so the lock ends with the
// process however it ends, and the file is removed at an orderly exit. A file that cannot be opened
// logs a warning and gives false; another process holding the lock gives false.
bool get_application_file_lock();

// Removes the lock file and gives the lock up (what the orderly exit does). Nothing when this
// process does not hold it.
void release_application_file_lock();

// For the drive mode, whose own lock lies in its own folder: whether a mirror-mode instance holds
// its lock, the file "." + the fixed product name "Quarn Sync" + " running" in the mirror mode's
// data folder (the parent of the drive mode's data root holds it). Probed with a shared lock that
// is given up at once; a file that cannot be probed counts as held, a missing one as free.
bool mirror_mode_instance_runs();

// The message a drive-mode start gives when a mirror-mode instance runs.
inline constexpr const char* MIRROR_MODE_RUNS_MESSAGE =
    "An instance of Quarn Sync is already running. Close it before running Quarn";

}  // namespace quarn
