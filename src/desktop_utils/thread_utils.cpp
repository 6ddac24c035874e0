/*
 * Keeps a process-wide table from system thread id to name, pthread handle and stack slot, and
 * uses it to tell which threads exist and to collect their stacks. The main thread's entry is made
 * while the program loads; a ThreadRegistration adds and removes the others. For a stack dump the
 * caller holds the table's mutex, signals one registered thread at a time and waits on a semaphore
 * until that thread's handler has filled its own slot. Name lookups go through a thread-local
 * pointer and a cached process id instead, so they need neither the lock nor the table.
 */
#include "desktop_utils/thread_utils.h"

#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/stack_trace.h"
#include "os/thread_name.h"

#include <fmt/format.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace quarn {
namespace {

constexpr std::size_t kStackFrames = 96;
constexpr Seconds kStackAnswerWait{1.0};
const std::string kBanner(70, '=');

// Where a thread's signal handler leaves its stack. Trivially constructible and destructible,
// so that the handler may touch it without running any thread-local initialisation.
struct StackSlot {
  std::array<void*, kStackFrames> frames;
  std::atomic<std::size_t> count;
  // Counts the answers given so far; a requester recognises a new one by the change, so the slot
  // needs no reset between requests.
  std::atomic<unsigned> answers;
};

thread_local StackSlot tl_stack_slot;
thread_local const std::string* tl_thread_name = nullptr;

struct Entry {
  const std::string* name;
  pthread_t handle;
  StackSlot* slot;
};

// The table of named threads. Never destroyed: threads may still run while statics go away.
struct Registry {
  std::mutex mutex;  // guards entries; also serialises stack requests
  std::map<pid_t, Entry> entries;
  sem_t answered;  // posted by every stack handler
  std::once_flag handler_installed;
  Registry() { sem_init(&answered, 0, 0); }
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

int stack_request_signal() { return SIGRTMIN + 4; }

// The address the signal interrupted, where the thread's own stack begins.
void* interrupted_address(void* context) {
  auto* machine = &static_cast<ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return reinterpret_cast<void*>(machine->gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(machine->pc);
#else
  (void)machine;
  return nullptr;
#endif
}

void on_stack_request(int, siginfo_t*, void* context) {
  int saved_errno = errno;
  auto& frames = tl_stack_slot.frames;
  // Writes into the thread's own preallocated slot, so the handler has no buffer to allocate.
  std::size_t count = capture_stack(frames);
  // Leave out the handler's own frames: keep from the interrupted address on.
  void* interrupted = interrupted_address(context);
  std::size_t first = 0;
  while (first < count && frames[first] != interrupted) ++first;
  // With 5 frames and the interrupted address at index 2, frames 2 to 4 move to 0 to 2 and the
  // count becomes 3. When the address is not among the frames, first equals count and the whole
  // capture is kept.
  if (first < count) {
    for (std::size_t i = first; i < count; ++i) frames[i - first] = frames[i];
    count -= first;
  }
  tl_stack_slot.count.store(count, std::memory_order_relaxed);
  // The release increment comes after the frames and the count are written; a requester that sees
  // the new value with an acquire load therefore sees them too.
  tl_stack_slot.answers.fetch_add(1, std::memory_order_release);
  sem_post(&registry().answered);
  // The interrupted code may be about to read errno after a failed call, so the handler must leave
  // it as it was.
  errno = saved_errno;
}

void install_stack_request_handler() {
  std::call_once(registry().handler_installed, [] {
    // Done before the handler is installed, so that no handler can call capture_stack ahead of it.
    prepare_stack_capture();
    struct sigaction action {};
    action.sa_sigaction = &on_stack_request;
    // SA_RESTART lets system calls that support it resume after the signal instead of failing with
    // EINTR; SA_SIGINFO is what passes the handler the context it needs.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(stack_request_signal(), &action, nullptr);
  });
}

const std::string& main_thread_name() {
  static const std::string* name = new std::string(kMainThreadName);
  return *name;
}

// The main thread's own entry, made while the program loads (on the main thread).
struct MainThreadEntry {
  MainThreadEntry() {
    // Only the process's first thread has a thread id equal to the process id; when another thread
    // loads this code, no entry is made.
    if (current_native_thread_id() != getpid()) return;
    std::lock_guard lock(registry().mutex);
    registry().entries[getpid()] = Entry{&main_thread_name(), pthread_self(), &tl_stack_slot};
  }
};
const MainThreadEntry main_thread_entry;

timespec monotonic_deadline(Seconds from_now) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The sum can exceed one second, so it is split again below: at 10 s and 800,000,000 ns, a wait
  // of 1 s gives 1,800,000,000 ns, hence 11 s and 800,000,000 ns.
  long long nanos = now.tv_nsec + wait_span(from_now).count();
  return timespec{now.tv_sec + static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
}

// Asks a registered thread for its stack; empty when it did not answer in time.
std::vector<void*> request_stack(const Entry& entry) {
  // Read before the signal goes out; read afterwards, it could already include the answer, and the
  // loop would wait for a second one.
  unsigned before = entry.slot->answers.load(std::memory_order_acquire);
  if (pthread_kill(entry.handle, stack_request_signal()) != 0) return {};
  timespec deadline = monotonic_deadline(kStackAnswerWait);
  // The counter decides, not the semaphore: a post left over from an earlier, late answer only
  // causes one more pass. An interrupted wait also loops, and because the deadline is absolute it
  // does not lengthen the total wait.
  while (entry.slot->answers.load(std::memory_order_acquire) == before) {
    if (sem_clockwait(&registry().answered, CLOCK_MONOTONIC, &deadline) != 0 && errno == ETIMEDOUT) return {};
  }
  std::size_t count = std::min(entry.slot->count.load(std::memory_order_relaxed), kStackFrames);
  return std::vector<void*>(entry.slot->frames.begin(), entry.slot->frames.begin() + static_cast<std::ptrdiff_t>(count));
}

std::vector<pid_t> live_thread_ids() {
  std::vector<pid_t> ids;
  std::error_code error;
  // With the error code overload, a directory that cannot be opened gives an empty list rather
  // than an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    try {
      ids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    } catch (const std::exception&) {
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string system_thread_name(pid_t id) {
  std::ifstream comm(fmt::format("/proc/self/task/{}/comm", id));
  std::string name;
  std::getline(comm, name);
  return name;
}

void sleep_for(Seconds seconds) { std::this_thread::sleep_for(wait_span(seconds)); }

}  // namespace

pid_t current_native_thread_id() {
  // Kept per thread, so the system call is made once for each thread that asks.
  thread_local const pid_t id = static_cast<pid_t>(syscall(SYS_gettid));
  return id;
}

const std::string& current_thread_name() {
  if (tl_thread_name != nullptr) return *tl_thread_name;
  if (is_on_main_thread()) return main_thread_name();
  // Built on the first request and kept for the thread's life, so the returned reference stays
  // valid while the thread runs.
  thread_local const std::string dummy_name = fmt::format("Dummy-{}", current_native_thread_id());
  return dummy_name;
}

namespace {
// The process id, kept so that a frequent question (every log record asks for its thread's name)
// makes no system call; a forked child takes its own.
std::atomic<pid_t> g_process_id{0};
pid_t process_id() {
  // Zero means not asked yet. Threads racing through the first call store the same value.
  pid_t pid = g_process_id.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool kept_across_fork = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_process_id.store(::getpid(), std::memory_order_relaxed); });
    return true;
  }();
  (void)kept_across_fork;
  pid = ::getpid();
  g_process_id.store(pid, std::memory_order_relaxed);
  return pid;
}
}  // namespace

bool is_on_main_thread() { return current_native_thread_id() == process_id(); }

ThreadInfo get_main_thread() {
  std::size_t named_main = 0;
  {
    std::lock_guard lock(registry().mutex);
    // Counts by name, not by id, so a second thread registered as "MainThread" fails the assertion
    // below just as a missing entry does.
    for (const auto& [id, entry] : registry().entries) named_main += *entry.name == kMainThreadName ? 1 : 0;
  }
  quarn_assert_equal(std::size_t{1}, named_main, "There should be one and only one main thread.");
  return ThreadInfo{kMainThreadName, getpid()};
}

void background_thread_sleep(Seconds seconds) {
  quarn_assert(!is_on_main_thread(), "sleep() can only be run on background threads.");
  sleep_for(seconds);
}

void main_thread_sleep(Seconds seconds) {
  quarn_assert(is_on_main_thread(), "This thread is not the main thread.");
  sleep_for(seconds);
}

void main_or_background_thread_sleep(Seconds seconds) { sleep_for(seconds); }

std::vector<ThreadInfo> registered_threads() {
  std::lock_guard lock(registry().mutex);
  std::vector<ThreadInfo> threads;
  for (const auto& [id, entry] : registry().entries) threads.push_back(ThreadInfo{*entry.name, id});
  return threads;
}

std::string get_stack_traces() {
  install_stack_request_handler();
  std::string text = "Stack traces:";
  // Held through the whole dump: a ThreadRegistration needs this mutex to remove its entry, so the
  // name and slot it registered cannot go away while they are read. It also keeps two dumps from
  // sharing the semaphore.
  std::lock_guard lock(registry().mutex);
  for (pid_t id : live_thread_ids()) {
    auto found = registry().entries.find(id);
    std::string heading = found != registry().entries.end() ? "Thread " + *found->second.name
                                                            : std::string("Thread with unknown name");
    std::string stack;
    // The calling thread walks its own stack directly and needs no signal.
    if (id == current_native_thread_id()) {
      auto frames = current_stack();
      stack = format_stack(frames);
    } else if (found != registry().entries.end()) {
      auto frames = request_stack(found->second);
      stack = frames.empty() ? std::string("(the thread did not report its stack)") : format_stack(frames);
    } else {
      stack = fmt::format("(stack not recorded; system name \"{}\", thread id {})", system_thread_name(id), id);
    }
    text += fmt::format("\n{}\n{}\n{}\n{}", kBanner, heading, kBanner, stack);
  }
  return text;
}

ThreadRegistration::ThreadRegistration(std::string name) : name_(std::move(name)), previous_name_(tl_thread_name) {
  os::set_current_thread_name(name_);
  // This pointer and the table entry both refer to the member name_, so the registration must stay
  // at one address while it lives.
  tl_thread_name = &name_;
  std::lock_guard lock(registry().mutex);
  registry().entries[current_native_thread_id()] = Entry{&name_, pthread_self(), &tl_stack_slot};
}

// Must run on the thread that made the registration, since the entry is found by the calling
// thread's id. The entry goes before name_ is destroyed, so no reader of the table is left with a
// dangling name.
ThreadRegistration::~ThreadRegistration() {
  {
    std::lock_guard lock(registry().mutex);
    registry().entries.erase(current_native_thread_id());
  }
  tl_thread_name = previous_name_;
}

}  // namespace quarn
