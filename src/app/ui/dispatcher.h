// Dispatcher: carries calls from any thread to the UI thread, where every call into the UI port must
// run.
//
//   dispatcher.post([form] { form->set_visible(false); });    // queued; returns at once
//   dispatcher.invoke([&] { selection = dialog->run(); });    // runs there; returns once it has run
//
// On the UI thread both run the call at once, inline (`queue` never does). Elsewhere `post` hands the call to the UI
// thread's event loop through the scheduler and returns; `invoke` hands it over and blocks until it
// has run. Every call runs under the `ui_entry` guard: an exception it raises goes to the
// unhandled-exception path and is not passed back; neither form returns a result.
//
// After `close()` (the UI is shutting down: the Qt implementation closes its dispatcher when the
// application is about to quit and when its event context goes away) calls are dropped silently: a
// new post or invoke does nothing, a call queued before but not yet started never runs, and an invoke
// waiting for such a call returns. An invoke whose call was already running waits for its end. An
// invoke also returns when the scheduler discards the call without running it.
//
// The scheduler is supplied by the UI implementation (Qt: the toolkit's queue, with a queued
// QMetaObject::invokeMethod that wakes the UI thread; the recording fake: the queue of its UI
// thread); it must only queue the call, never run it inline, and is never called after `close()`
// has returned. A scheduler may discard a queued call without running it (its event loop went
// away): an invoke waiting for that call then returns.
//
// Threads: any thread may call any operation; the object must outlive its callers. `schedule_mutex_`
// orders scheduling against close; the shared state's mutex guards the states of invoked calls and
// is never held while a call runs or while scheduling.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quarn::ui {

class Dispatcher {
 public:
  using Call = std::function<void()>;
  using Scheduler = std::function<void(Call)>;

  Dispatcher(std::thread::id ui_thread, Scheduler scheduler);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  bool is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  // `what` names the call in the guard's report of an exception.
  void post(Call call, std::string what = "posted UI call");
  void invoke(Call call, std::string what = "invoked UI call");
  // As `post`, but the call is handed to the event loop also on the UI thread, so that it runs after
  // the caller's own work has returned (a modal dialog must not open inside the caller's callback).
  void queue(Call call, std::string what = "queued UI call");

  // Drops every later call and releases waiting invokes whose call has not started. Idempotent.
  void close();
  bool is_closed() const;
  // Whether this dispatcher still runs calls, as a test that stays valid after the dispatcher has
  // gone (it then answers false): for a thread that waits for a call and must not outlive the UI.
  std::function<bool()> liveness() const;

 private:
  struct Shared;
  struct Ticket;

  // Queues `call` unless closed; false when it was dropped.
  bool schedule(Call call);

  const std::thread::id ui_thread_;
  Scheduler scheduler_;
  std::shared_ptr<Shared> shared_;
  std::mutex schedule_mutex_;  // guards scheduler_ calls against close
};

}  // namespace quarn::ui
