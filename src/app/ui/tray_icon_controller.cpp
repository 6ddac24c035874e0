/*
 * Chooses the tray icon for the application status and sends its frame names to the display
 * callback. A status notification or a new problem count updates the state under `mutex_`, then
 * show_icon_for_state() works out the wanted icon, stops the one showing and starts the other. An
 * icon with several frames also runs a thread that steps through them, sharing its state with the
 * icon through `Shared`.
 */
#include "app/ui/tray_icon_controller.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop_utils/errors.h"
#include "desktop_utils/event.h"
#include "log/log.h"
#include "sync/core/sync_thread.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {

// What the icon and its animation thread share: the thread may outlive a stop that forgot it.
struct AnimatedStatusIcon::Shared {
  // Recursive, so a callback may call back into the same icon, for example current_icon_path(),
  // without deadlocking.
  std::recursive_mutex mutex;  // guards the members below; the callback runs under it
  Callback callback;
  std::size_t frame = 0;
  bool stopped = true;
  std::shared_ptr<Event> stop_signal;     // of the running thread
  std::shared_ptr<SyncThread> thread;     // the running thread, or none
  std::vector<std::shared_ptr<SyncThread>> retired;  // paused threads, joined by the destructor
};

AnimatedStatusIcon::AnimatedStatusIcon(std::vector<std::string> frames, Callback callback, Seconds frame_period)
    : frames_(std::move(frames)), frame_period_(frame_period), shared_(std::make_shared<Shared>()) {
  // Frame 0 is read without a check elsewhere, so an empty list is refused here.
  if (frames_.empty()) throw ValueError("An icon needs at least one frame");
  shared_->callback = std::move(callback);
}

AnimatedStatusIcon::~AnimatedStatusIcon() {
  std::vector<std::shared_ptr<SyncThread>> threads;
  {
    std::lock_guard lock(shared_->mutex);
    pause_locked();
    threads.swap(shared_->retired);
  }
  // Joined after the lock is released, because an animation thread takes the same mutex for each
  // step and could not finish while it was held.
  for (const auto& thread : threads) thread->join(Seconds(2));
}

void AnimatedStatusIcon::start_animation() {
  std::lock_guard lock(shared_->mutex);
  QLOG_INFO("Starting animation with image paths {}", frames_);
  shared_->stopped = false;
  shared_->frame = 0;
  shared_->callback(frames_[0]);
  resume_locked();
}

void AnimatedStatusIcon::stop_animation() {
  std::lock_guard lock(shared_->mutex);
  QLOG_INFO("Stopping animation with image paths {}", frames_);
  pause_locked();
  // A single-frame icon stays at frame 0, so stopping it sends nothing to the display.
  if (shared_->frame != 0) {
    shared_->frame = 0;
    shared_->callback(frames_[0]);
  }
  shared_->stopped = true;
}

std::string AnimatedStatusIcon::current_icon_path() const {
  std::lock_guard lock(shared_->mutex);
  return frames_[shared_->frame];
}

void AnimatedStatusIcon::resume_locked() {
  if (!is_animated() || shared_->thread) return;
  auto stop_signal = std::make_shared<Event>();
  // A strong reference would form a cycle, since `Shared` owns the thread and the thread owns this
  // lambda. The frames and period are copied so that the thread does not touch the icon object
  // itself.
  std::weak_ptr<Shared> weak = shared_;
  const std::size_t count = frames_.size();
  auto frames = frames_;
  const Seconds period = frame_period_;
  // Each thread has its own stop signal: a paused thread ends even when the icon resumes at once.
  shared_->thread = std::make_shared<SyncThread>(
      [weak, stop_signal, count, frames = std::move(frames), period] {
        while (!stop_signal->is_set()) {
          if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            // The signal is tested again under the lock because a pause may have come in since the
            // loop condition. Without this, after a quick stop and start the old thread would see
            // `stopped` false and advance the frame alongside the new one.
            if (!shared->stopped && !stop_signal->is_set()) {
              // With three frames the index goes 0, 1, 2, 0.
              shared->frame = (shared->frame + 1) % count;
              shared->callback(frames[shared->frame]);
            }
          } else {
            return;
          }
          // By now both the lock and the strong reference are released, so the icon can be stopped
          // or destroyed between frames.
          stop_signal->wait(period);
        }
      },
      "TrayIconAnimation", true);
  shared_->stop_signal = stop_signal;
  shared_->thread->start();
}

void AnimatedStatusIcon::pause_locked() {
  if (!shared_->thread) return;
  // Callers hold the mutex, so the thread is only signalled and set aside here; joining it could
  // block on its next step.
  shared_->stop_signal->set();
  shared_->retired.push_back(std::move(shared_->thread));
  shared_->thread.reset();
  shared_->stop_signal.reset();
}

std::map<std::string_view, std::vector<std::string>> TrayIconController::frames_per_status(bool drive_mode) {
  const std::string prefix = drive_mode ? "qfd_toolbar_" : "toolbar_";
  using S = SyncAppStatusValue;
  return {
      {S::COMPLETE, {prefix + "synced"}}, {S::ERROR, {prefix + "alert"}},     {S::IN_PROGRESS, {prefix + "syncing"}},
      {S::LOGGED_OUT, {prefix + "offline"}}, {S::OFFLINE, {prefix + "offline"}}, {S::PAUSED, {prefix + "paused"}},
      {S::SCANNING, {prefix + "syncing"}}, {S::SETUP, {prefix + "synced"}},
  };
}

TrayIconController::TrayIconController(DisplayCallback display, std::string_view starting_status, bool drive_mode) {
  auto shared_display = std::make_shared<DisplayCallback>(std::move(display));
  for (auto& [status, frames] : frames_per_status(drive_mode)) {
    icons_[status] = std::make_unique<AnimatedStatusIcon>(
        std::move(frames), [shared_display](const std::string& frame) { (*shared_display)(frame); });
  }
  // The icons must all exist before this call and before the subscription, as both paths look the
  // status up in `icons_`.
  update_current_sync_app_status(starting_status);
  std::lock_guard lock(mutex_);
  subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      "TrayIconController", [this](const SyncAppStatusNotification& notification) {
        update_current_sync_app_status(notification.current_status());
      });
}

TrayIconController::~TrayIconController() { unsubscribe_from_sync_app_status_notification(); }

void TrayIconController::unsubscribe_from_sync_app_status_notification() {
  // The swap empties the member, so the destructor does nothing more after an explicit call.
  // Unsubscribing waits until the lock is released because the handler takes `mutex_` too.
  std::optional<Subscription> subscription;
  {
    std::lock_guard lock(mutex_);
    subscription.swap(subscription_);
  }
  if (subscription) NotificationCenter::get_shared_instance().unsubscribe("TrayIconController", *subscription);
}

std::string_view TrayIconController::current_status() const {
  std::lock_guard lock(mutex_);
  return current_status_;
}

void TrayIconController::update_current_sync_app_status(std::string_view status) {
  if (status.empty()) throw ValueError("Current status must not be none");
  // Both checks come before any change, so a rejected status leaves the current icon in place.
  const auto icon = icons_.find(status);
  if (icon == icons_.end()) throw ValueError(fmt::format("No tray icon for the status {}", status));
  {
    std::lock_guard lock(mutex_);
    QLOG_INFO("Setting Tray Icon according to current sync app status: {} from {}", status,
              current_status_.empty() ? std::string_view("None") : current_status_);
    // Stores the map's key, not the argument, whose characters may not outlive the call.
    current_status_ = icon->first;
  }
  show_icon_for_state();
}

void TrayIconController::problem_files_changed(std::int64_t num_problem_files) {
  {
    std::lock_guard lock(mutex_);
    problem_files_ = num_problem_files;
  }
  show_icon_for_state();
}

void TrayIconController::show_icon_for_state() {
  // Held through the stop and start below, so two concurrent changes cannot interleave and leave
  // an icon showing that `shown_` does not name.
  std::lock_guard display(display_mutex_);
  std::string_view previous;
  std::string_view wanted;
  {
    std::lock_guard lock(mutex_);
    if (current_status_.empty()) return;
    // COMPLETE with 2 problem files wants the ERROR icon, while IN_PROGRESS with 2 keeps its own.
    // If the status then becomes ERROR, the wanted icon is already shown and nothing restarts.
    wanted = current_status_ == SyncAppStatusValue::COMPLETE && problem_files_ > 0
                 ? icons_.find(SyncAppStatusValue::ERROR)->first
                 : current_status_;
    if (wanted == shown_) return;
    previous = shown_;
    shown_ = wanted;
  }
  // The old icon stops first, since stopping may send its frame 0; the new icon's frame must come
  // last. `previous` is empty on the first call.
  if (!previous.empty()) icons_.at(previous)->stop_animation();
  icons_.at(wanted)->start_animation();
}

}  // namespace quarn::ui
