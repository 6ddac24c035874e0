/*
 * Runs one thread that passes the newest submitted mark on to the receiver. `submit` raises
 * `latest`; the thread copies it to `attempted` and makes the report with the mutex released. The
 * condition variable carries new marks and the stop request alike. If 7 and 9 are submitted while
 * 5 is being reported, the next report is 9 alone.
 */
#include "sync/core/fle_mark_reporter.h"

#include <exception>

#include "log/log.h"

namespace quarn {

FLEMarkReporter::FLEMarkReporter(std::shared_ptr<FLEProcessedReceiver> receiver) : shared_(std::make_shared<Shared>()) {
  shared_->receiver = std::move(receiver);
  // The thread captures the shared state and not `this`, so the state stays alive even if the
  // bounded join returns before the thread has ended.
  std::shared_ptr<Shared> shared = shared_;
  thread_ = std::make_shared<SyncThread>([shared] { shared->run(); }, "FLEMarkReporter");
  thread_->start();
}

FLEMarkReporter::~FLEMarkReporter() { stop(); }

void FLEMarkReporter::submit(std::int64_t high_water_mark) {
  std::lock_guard guard(shared_->mutex);
  if (high_water_mark <= shared_->latest) return;
  shared_->latest = high_water_mark;
  shared_->changed.notify_all();
}

void FLEMarkReporter::stop() {
  {
    std::lock_guard guard(shared_->mutex);
    shared_->stop = true;
    shared_->changed.notify_all();
  }
  if (thread_) thread_->join();  // an ended thread is joined too, so none is left unjoined
}

bool FLEMarkReporter::is_idle() const {
  std::lock_guard guard(shared_->mutex);
  // Both tests are needed: `attempted` is raised before the receiver is called, so the marks are
  // already equal while the report is still under way.
  return !shared_->reporting && shared_->attempted >= shared_->latest;
}

void FLEMarkReporter::Shared::run() {
  std::unique_lock lock(mutex);
  while (true) {
    changed.wait(lock, [this] { return stop || latest > attempted; });
    if (latest <= attempted) break;  // stopping with nothing left to report
    const std::int64_t mark = latest;
    attempted = mark;
    reporting = true;
    lock.unlock();
    try {
      QLOG_DEBUG("Informing MorvikFS of a new HWM of {}", mark);
      receiver->report_fles_processed(mark);
    } catch (const std::exception& error) {
      QLOG_WARNING("Could not inform MorvikFS of the new HWM of {}: {}", mark, error.what());
    } catch (...) {
      QLOG_WARNING("Could not inform MorvikFS of the new HWM of {}", mark);
    }
    lock.lock();
    reporting = false;
    changed.notify_all();
  }
}

}  // namespace quarn
