// The observer of folder changes: one thread that waits for the notifications of every scheduled
// watch and hands each report (the full path of a folder in which something changed) to the
// watch's handlers, on that thread.
//
// Use: build, name, mark as daemon if wanted, `schedule` one or more folders (before or after
// `start`), `start`; at the end `stop` and, where the caller waits, `join` (always bounded). Each
// watch has its own emitter (platform/watchdog_emitter) and its own kernel instance, so two watches
// of overlapping trees never share watch descriptors. The observer's thread is a `SyncThread`: an
// exception that leaves a handler ends the observer's loop and is posted, with the thread's name,
// as an `UnhandledExceptionInThreadNotification`, the program's unhandled-exception path.
//
// Threads: every operation may be called from any thread except the observer's own (`join` from
// it is refused). `mutex_` of the shared state guards the watch list; the observer's thread works
// on a snapshot of it and is woken through an eventfd when it changes or when it must stop. The
// thread holds the shared state, so the observer object may go away first; its destructor stops
// the thread and waits for it, bounded.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop_utils/seconds.h"
#include "platform/watchdog_emitter/folder_changed_emitter.h"
#include "util/file_system_event_handler.h"

namespace quarn {

class SyncThread;

class LocalFSObserver {
 public:
  // Builds the emitter of a watch (throws a file-system family error when it cannot watch).
  using EmitterFactory = std::function<std::unique_ptr<FolderChangedEmitter>(const ObservedWatch&)>;

  // `emitter_factory` empty: a `FolderChangedEmitter` with its defaults.
  explicit LocalFSObserver(EmitterFactory emitter_factory = {});
  ~LocalFSObserver();
  LocalFSObserver(const LocalFSObserver&) = delete;
  LocalFSObserver& operator=(const LocalFSObserver&) = delete;

  // The thread's name ("LocalFSObserver" unless set) and daemon mark; set them before `start`.
  void set_name(std::string name);
  const std::string& name() const noexcept { return name_; }
  void set_daemon(bool daemon) noexcept { daemon_ = daemon; }
  bool is_daemon() const noexcept { return daemon_; }

  // Watches `path` (and, when recursive, the tree below it) for `handler`. Scheduling the same
  // folder the same way again adds the handler to that watch. Throws a file-system family error
  // when the folder cannot be watched.
  ObservedWatch schedule(std::shared_ptr<FileSystemEventHandler> handler, const std::string& path,
                         bool recursive = false);
  // Once these return, no change made afterwards is reported to the watch's handlers (a handler
  // call under way on the observer's thread may still finish).
  void unschedule(const ObservedWatch& watch);
  void unschedule_all();

  // Starts the thread (once).
  void start();
  // Asks the thread to end; it ends after the handler call under way, if any.
  void stop();
  // Waits at most `timeout` (default: the program's thread wait bound, 5 s) for the thread to end;
  // returns whether it ended. A thread that was never started counts as ended.
  bool join(std::optional<Seconds> timeout = std::nullopt);
  bool is_alive() const;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::unique_ptr<SyncThread> thread_;
  std::string name_ = "LocalFSObserver";
  bool daemon_ = false;
};

}  // namespace quarn
