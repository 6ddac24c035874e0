/*
 * Posts queued notifications serially: `dispatch` claims the poster role by storing its thread id
 * under the mutex, then drains the queue, unlocking around each post so that handlers may call
 * back in.
 */
#include "sync/core/status_notification_dispatcher.h"

#include <exception>
#include <utility>

#include "log/log.h"
#include "util/notification_center.h"

namespace quarn {

StatusNotificationDispatcher::StatusNotificationDispatcher(Poster poster)
    : poster_(poster ? std::move(poster) : Poster([](const Notification& notification) {
        NotificationCenter::get_shared_instance().notify(notification);
      })) {}

std::shared_ptr<StatusNotificationDispatcher> StatusNotificationDispatcher::shared() {
  // The pointer on the heap is never deleted, so this reference keeps the shared dispatcher alive
  // through static destruction at exit.
  static const auto* dispatcher = new std::shared_ptr<StatusNotificationDispatcher>(
      std::make_shared<StatusNotificationDispatcher>());
  return *dispatcher;
}

void StatusNotificationDispatcher::enqueue(std::shared_ptr<const Notification> notification) {
  std::lock_guard guard(mutex_);
  queue_.push_back(std::move(notification));
}

void StatusNotificationDispatcher::dispatch() {
  std::unique_lock lock(mutex_);
  if (poster_thread_ != std::thread::id()) return;  // another poster (or an outer frame) posts them
  poster_thread_ = std::this_thread::get_id();
  while (!queue_.empty()) {
    std::shared_ptr<const Notification> next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      poster_(*next);
    } catch (const std::exception& error) {
      QLOG_ERROR("Posting {} failed: {}", next->to_string(), error.what());
    } catch (...) {
      QLOG_ERROR("Posting {} failed with an unknown error", next->to_string());
    }
    lock.lock();
  }
  // The role is given up under the same hold of the lock that found the queue empty. A concurrent
  // `enqueue` is therefore either seen by the loop or left to the `dispatch` that follows it.
  poster_thread_ = std::thread::id();
}

bool StatusNotificationDispatcher::is_idle() const {
  std::lock_guard guard(mutex_);
  return queue_.empty() && poster_thread_ == std::thread::id();
}

}  // namespace quarn
