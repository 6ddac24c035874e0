/*
 * Runs one polling loop over the descriptors of the scheduled watches and passes the folder
 * changes they report to handlers. Callers edit the watch list in the shared `State` under its
 * mutex and then signal `wake`; the loop in `run` copies the list, sleeps in `poll`, collects
 * reports from the emitters and dispatches them with the mutex released. A slow handler therefore
 * doesn't block `schedule` or `unschedule`. Because the loop works on a copy, the `scheduled` flag
 * of a watch is what stops delivery once it has been removed.
 */
#include "platform/local_fs_observer/local_fs_observer.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "log/log.h"
#include "os/inotify.h"
#include "os/os_error.h"
#include "sync/core/sync_thread.h"

namespace quarn {

namespace {

// Shared between the list and the loop's snapshot, so removal from the list doesn't destroy an
// emitter that the loop is still using.
struct Watch {
  std::unique_ptr<FolderChangedEmitter> emitter;  // used by the observer's thread alone once started
  std::atomic<bool> scheduled{true};              // cleared by unscheduling, before the watch leaves the list
  std::vector<std::shared_ptr<FileSystemEventHandler>> handlers;  // guarded by State::mutex
};

struct WatchSnapshot {
  std::shared_ptr<Watch> watch;  // keeps the emitter (and its descriptor) alive while polled
  std::vector<std::shared_ptr<FileSystemEventHandler>> handlers;
};

}  // namespace

// Owned jointly by the observer and its thread's closure; `run` touches nothing else of the
// observer, which is why it can outlive it.
struct LocalFSObserver::State {
  EmitterFactory emitter_factory;
  os::EventFd wake;
  std::atomic<bool> stopping{false};
  std::mutex mutex;  // guards watches and each watch's handlers
  std::vector<std::shared_ptr<Watch>> watches;
};

LocalFSObserver::LocalFSObserver(EmitterFactory emitter_factory) : state_(std::make_shared<State>()) {
  state_->emitter_factory = emitter_factory ? std::move(emitter_factory) : [](const ObservedWatch& watch) {
    return std::make_unique<FolderChangedEmitter>(watch);
  };
}

LocalFSObserver::~LocalFSObserver() {
  stop();
  if (thread_ && thread_->is_started()) join();
}

void LocalFSObserver::set_name(std::string name) { name_ = std::move(name); }

ObservedWatch LocalFSObserver::schedule(std::shared_ptr<FileSystemEventHandler> handler, const std::string& path,
                                        bool recursive) {
  if (!handler) throw std::invalid_argument("A watch needs a handler");
  ObservedWatch wanted{.path = path, .is_recursive = recursive};
  {
    std::lock_guard lock(state_->mutex);
    for (auto& watch : state_->watches) {
      // The emitter holds its path normalised, so the caller's spelling must be normalised too
      // before the two are compared.
      if (watch->emitter->watch().path == FolderChangedEmitter::normalised_path(path) &&
          watch->emitter->watch().is_recursive == recursive) {
        watch->handlers.push_back(std::move(handler));
        return watch->emitter->watch();
      }
    }
  }
  auto watch = std::make_shared<Watch>();
  watch->emitter = state_->emitter_factory(wanted);  // outside the lock: it walks the tree
  watch->handlers.push_back(std::move(handler));
  ObservedWatch scheduled = watch->emitter->watch();
  {
    std::lock_guard lock(state_->mutex);
    state_->watches.push_back(std::move(watch));
  }
  // The thread may be asleep in `poll` without a timeout and on the old descriptors; without this
  // signal the new watch could go unserved indefinitely.
  state_->wake.signal();
  return scheduled;
}

void LocalFSObserver::unschedule(const ObservedWatch& watch) {
  {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->watches, [&](const std::shared_ptr<Watch>& w) {
      bool match = w->emitter->watch().path == FolderChangedEmitter::normalised_path(watch.path) &&
                   w->emitter->watch().is_recursive == watch.is_recursive;
      // A snapshot may still hold this watch after it is erased; the cleared flag makes `run` drop
      // its remaining reports.
      if (match) w->scheduled.store(false);
      return match;
    });
  }
  state_->wake.signal();
}

void LocalFSObserver::unschedule_all() {
  {
    std::lock_guard lock(state_->mutex);
    for (auto& watch : state_->watches) watch->scheduled.store(false);
    state_->watches.clear();
  }
  state_->wake.signal();
}

void LocalFSObserver::start() {
  // `thread_` is never reset, so a stopped observer can't be started again either.
  if (thread_) throw std::runtime_error("threads can only be started once");
  thread_ = std::make_unique<SyncThread>([state = state_] { run(state); }, name_, daemon_);
  thread_->start();
}

void LocalFSObserver::stop() {
  // The flag is set before the signal, so a thread woken by it finds `stopping` already true.
  state_->stopping.store(true);
  state_->wake.signal();
}

bool LocalFSObserver::join(std::optional<Seconds> timeout) {
  if (!thread_ || !thread_->is_started()) return true;
  thread_->join(timeout);  // warns when the thread outlives the bound
  return !thread_->is_alive();
}

bool LocalFSObserver::is_alive() const { return thread_ && thread_->is_alive(); }

void LocalFSObserver::run(const std::shared_ptr<State>& state) {
  std::vector<WatchSnapshot> snapshot;
  std::vector<pollfd> fds;
  std::vector<FolderChange> reports;
  while (!state->stopping.load()) {
    snapshot.clear();
    {
      std::lock_guard lock(state->mutex);
      for (const auto& watch : state->watches) snapshot.push_back(WatchSnapshot{watch, watch->handlers});
    }
    // Slot 0 is the wake descriptor, which puts the emitter of `snapshot[i]` at `fds[i + 1]`.
    fds.assign(1, pollfd{.fd = state->wake.fd(), .events = POLLIN, .revents = 0});
    int timeout = -1;
    auto now = FolderChangedEmitter::Clock::now();
    for (const auto& entry : snapshot) {
      fds.push_back(pollfd{.fd = entry.watch->emitter->fd(), .events = POLLIN, .revents = 0});
      int due = entry.watch->emitter->timeout_ms(now);
      // Keeps the nearest deadline, a negative value meaning none: dues of -1, 250 and 100 give a
      // wait of 100 ms, and if none is due `poll` waits without limit.
      if (due >= 0 && (timeout < 0 || due < timeout)) timeout = due;
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      os::raise_last_os_error("Cannot wait for folder changes");
    }
    // Cleared before the next pass copies the list again, so a change signalled up to this point
    // is seen there, and a later signal wakes the next `poll`.
    if (fds[0].revents != 0) state->wake.clear();
    now = FolderChangedEmitter::Clock::now();
    for (std::size_t i = 0; i < snapshot.size() && !state->stopping.load(); ++i) {
      auto& emitter = *snapshot[i].watch->emitter;
      reports.clear();
      if (fds[i + 1].revents != 0) emitter.queue_events(reports);
      // Asked even when the descriptor was quiet, since the wait may have ended because a
      // held-back report fell due.
      emitter.queue_due_reports(now, reports);
      for (const auto& change : reports) {
        // Checked again for each report, because a stop or an unscheduling can arrive while
        // earlier reports are being handled.
        if (state->stopping.load() || !snapshot[i].watch->scheduled.load()) break;
        for (const auto& handler : snapshot[i].handlers) handler->dispatch_change(change);
      }
    }
  }
}

}  // namespace quarn
