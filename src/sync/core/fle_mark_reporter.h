// Tells the drive process up to which stream position every file-level event has been processed,
// so that it can forget them. The drive channel implements `FLEProcessedReceiver`; the drive mode's
// local state store hands each moved mark to an `FLEMarkReporter` once the transaction that stored it
// has been committed.
//
// The reporter is one thread ("FLEMarkReporter") that reports the latest mark it was given: marks
// handed over while a report is under way coalesce into one report of the newest, and a mark never
// goes back. A report that fails is logged and not repeated: the next moved mark reports the newer
// value. So the callers (the local queue under its queue lock, the local monitor's thread) never
// wait for the drive process.
//
// Threads: `submit` from any thread. `Shared::mutex` guards the marks and the stop flag; it is a
// leaf, never held while the receiver runs. The thread owns what it uses; `stop` (also run by the
// destructor) ends it with a bounded join, after the mark under report, if any, has been reported.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sync/core/sync_thread.h"

namespace quarn {

class FLEProcessedReceiver {
 public:
  virtual ~FLEProcessedReceiver() = default;
  // Every file-level event up to `hwm_stream_position` has been processed. May raise.
  virtual void report_fles_processed(std::int64_t hwm_stream_position) = 0;
};

class FLEMarkReporter {
 public:
  // Starts the thread.
  explicit FLEMarkReporter(std::shared_ptr<FLEProcessedReceiver> receiver);
  ~FLEMarkReporter();
  FLEMarkReporter(const FLEMarkReporter&) = delete;
  FLEMarkReporter& operator=(const FLEMarkReporter&) = delete;

  // Hands over a moved mark; returns at once.
  void submit(std::int64_t high_water_mark);
  // Reports what was handed over, then ends the thread (bounded).
  void stop();
  // Whether every mark handed over has been reported (or failed).
  bool is_idle() const;

 private:
  struct Shared {
    std::shared_ptr<FLEProcessedReceiver> receiver;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::int64_t latest = 0;     // guarded by mutex: the newest mark handed over
    std::int64_t attempted = 0;  // guarded by mutex: the newest mark reported or tried
    bool reporting = false;      // guarded by mutex
    bool stop = false;           // guarded by mutex
    void run();
  };

  const std::shared_ptr<Shared> shared_;
  std::shared_ptr<SyncThread> thread_;
};

}  // namespace quarn
