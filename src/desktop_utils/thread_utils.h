// Names and stacks of the program's threads, and the main-thread helpers.
//
// Every thread the program starts (desktop_utils/thread, and SyncThread above it) registers here
// under its name for as long as it runs; the process's first thread is "MainThread". Logging
// reads `current_thread_name()` for the thread column of each line, and `get_stack_traces()`
// asks every registered thread for its current stack (a real-time signal whose handler records
// the return addresses). Threads the program did not start are listed under their system names.
//
// Every function may be called from any thread. The registry's mutex guards the name table; a
// thread's own name is also kept thread-locally, so reading it takes no lock.
#pragma once

#include "desktop_utils/seconds.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarn {

inline constexpr const char* kMainThreadName = "MainThread";

struct ThreadInfo {
  std::string name;
  pid_t native_id = 0;  // the operating system's thread id (gettid)
  friend bool operator==(const ThreadInfo&, const ThreadInfo&) = default;
};

// The calling thread's name: its registered name, "MainThread" on the process's first thread,
// "Dummy-<thread id>" on a thread the program did not start.
const std::string& current_thread_name();

// The operating system's id of the calling thread.
pid_t current_native_thread_id();

// The main thread: the only thread named "MainThread".
ThreadInfo get_main_thread();

// Whether the calling thread is the main thread.
bool is_on_main_thread();

// Sleeps the calling thread; fails an assertion (AssertionError) on the main thread.
void background_thread_sleep(Seconds seconds);
// Sleeps the calling thread; fails an assertion off the main thread.
void main_thread_sleep(Seconds seconds);
// Sleeps the calling thread, whichever it is.
void main_or_background_thread_sleep(Seconds seconds);

// "Stack traces:" and, for every live thread, a banner with its name and its current stack.
std::string get_stack_traces();

// The threads registered now (the main thread and every running thread the program started).
std::vector<ThreadInfo> registered_threads();

// Registers the calling thread under `name` for the registration's lifetime, and sets the
// system thread name (cut to the 15 bytes Linux keeps). Made by the program's thread bodies.
class ThreadRegistration {
 public:
  explicit ThreadRegistration(std::string name);
  ~ThreadRegistration();
  ThreadRegistration(const ThreadRegistration&) = delete;
  ThreadRegistration& operator=(const ThreadRegistration&) = delete;

 private:
  std::string name_;
  const std::string* previous_name_;
};

}  // namespace quarn
