/*
 * Runs callables on the UI thread and lets another thread wait for one of them to finish. An
 * invoked call is followed through a shared CallState, which goes from PENDING to RUNNING to DONE,
 * or from PENDING to DROPPED, with every change made under the shared mutex. The queued lambdas
 * hold the Shared block by shared_ptr, so one that outlives the dispatcher can still read the
 * closed flag.
 */
#include "app/ui/dispatcher.h"

#include <condition_variable>

#include "app/ui/ui_entry.h"

namespace quarn::ui {

namespace {

enum class CallState { PENDING, RUNNING, DONE, DROPPED };

}  // namespace

struct Dispatcher::Shared {
  std::mutex mutex;  // guards closed and every CallState of this dispatcher
  std::condition_variable changed;
  bool closed = false;

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

// Carried with an invoked call: when the call is discarded without having started (the event loop
// threw it away), the waiting invoke is released.
struct Dispatcher::Ticket {
  Ticket(std::shared_ptr<Shared> shared_state, std::shared_ptr<CallState> call_state)
      : shared(std::move(shared_state)), state(std::move(call_state)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  std::shared_ptr<Shared> shared;
  std::shared_ptr<CallState> state;

  // Runs when the last copy of the queued lambda is gone. After a normal run the state is already
  // DONE, so nothing happens here.
  ~Ticket() {
    std::lock_guard lock(shared->mutex);
    if (*state == CallState::PENDING) {
      *state = CallState::DROPPED;
      shared->changed.notify_all();
    }
  }
};

Dispatcher::Dispatcher(std::thread::id ui_thread, Scheduler scheduler)
    : ui_thread_(ui_thread), scheduler_(std::move(scheduler)), shared_(std::make_shared<Shared>()) {}

Dispatcher::~Dispatcher() { close(); }

bool Dispatcher::schedule(Call call) {
  std::lock_guard lock(schedule_mutex_);
  // is_closed releases the shared mutex before scheduler_ is called. A scheduler that throws the
  // call away at once runs ~Ticket, which locks that mutex and would deadlock if it were still
  // held.
  if (shared_->is_closed()) return false;
  scheduler_(std::move(call));
  return true;
}

void Dispatcher::post(Call call, std::string what) {
  if (is_ui_thread()) {
    if (!shared_->is_closed()) run_ui_entry(what, call);
    return;
  }
  queue(std::move(call), std::move(what));
}

void Dispatcher::queue(Call call, std::string what) {
  schedule([shared = shared_, call = std::move(call), what = std::move(what)] {
    if (!shared->is_closed()) run_ui_entry(what, call);
  });
}

void Dispatcher::invoke(Call call, std::string what) {
  if (is_ui_thread()) {
    if (!shared_->is_closed()) run_ui_entry(what, call);
    return;
  }
  auto state = std::make_shared<CallState>(CallState::PENDING);
  auto ticket = std::make_shared<Ticket>(shared_, state);
  // The ticket is moved, not copied: if invoke kept a reference to it, discarding the lambda would
  // not destroy it and the wait below would not end. Only `state` stays behind for the wait.
  bool queued = schedule([ticket = std::move(ticket), call = std::move(call), what = std::move(what)] {
    Shared& shared = *ticket->shared;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.closed || *ticket->state != CallState::PENDING) {
        *ticket->state = CallState::DROPPED;
        shared.changed.notify_all();
        return;
      }
      *ticket->state = CallState::RUNNING;
    }
    run_ui_entry(what, call);
    std::lock_guard lock(shared.mutex);
    *ticket->state = CallState::DONE;
    shared.changed.notify_all();
  });
  if (!queued) return;
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] {
    // A RUNNING call is waited for even after close, because it may use references to the caller's
    // stack.
    return *state == CallState::DONE || *state == CallState::DROPPED ||
           (shared_->closed && *state == CallState::PENDING);
  });
}

void Dispatcher::close() {
  // Lock order: schedule_mutex_, then the shared state's mutex. Once this returns, no scheduler
  // call is under way or will start.
  std::lock_guard schedule_lock(schedule_mutex_);
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  shared_->changed.notify_all();
}

bool Dispatcher::is_closed() const { return shared_->is_closed(); }

std::function<bool()> Dispatcher::liveness() const {
  return [shared = shared_] { return !shared->is_closed(); };
}

}  // namespace quarn::ui
