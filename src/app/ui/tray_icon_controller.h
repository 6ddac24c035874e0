// The notification-area icon's image per application status: one AnimatedStatusIcon per status,
// each a list of frame names that the display callback shows (the form's set_tray_icon_state). On
// this platform every status has one frame, so nothing animates; an icon of several frames steps
// through them every 0.1 s on a thread of its own ("TrayIconAnimation").
//
//   TrayIconController icons([&](const std::string& frame) { host.set_tray_icon(frame); },
//                            sync_app.current_status(), /*drive_mode=*/false);
//
// Frames: "toolbar_" (the drive mode: "qfd_toolbar_") followed by "synced" (COMPLETE, SETUP),
// "alert" (ERROR), "syncing" (IN_PROGRESS, SCANNING), "offline" (LOGGED_OUT, OFFLINE) or "paused"
// (PAUSED). A COMPLETE status with problem files shows the ERROR status's icon.
//
// Threads: the status notifications arrive on the posting thread ("TrayIconController"), the first
// status on the constructing thread, the problem count on the UI manager's; the display callback
// runs on whichever thread changes a frame (under the icon's lock, so it must only hand the frame
// to the UI thread). `mutex_` (a leaf beside the icons' locks, never held with one) guards the
// current status and count; `display_mutex_` is held while one change stops and starts icons, and
// is taken before an icon's lock or `mutex_`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/seconds.h"
#include "util/notification_center.h"

namespace quarn {
class Event;
class SyncThread;
}  // namespace quarn

namespace quarn::ui {

class AnimatedStatusIcon {
 public:
  using Callback = std::function<void(const std::string& frame)>;

  AnimatedStatusIcon(std::vector<std::string> frames, Callback callback, Seconds frame_period = Seconds(0.1));
  // Stops the animation thread (bounded join).
  ~AnimatedStatusIcon();
  AnimatedStatusIcon(const AnimatedStatusIcon&) = delete;
  AnimatedStatusIcon& operator=(const AnimatedStatusIcon&) = delete;

  bool is_animated() const { return frames_.size() > 1; }
  // Frame 0 (always shown), then the animation when there are several frames.
  void start_animation();
  // Ends the animation and returns to frame 0 (shown only when it changed).
  void stop_animation();
  std::string current_icon_path() const;
  const std::vector<std::string>& frames() const { return frames_; }

 private:
  struct Shared;
  void resume_locked();
  void pause_locked();

  const std::vector<std::string> frames_;
  const Seconds frame_period_;
  std::shared_ptr<Shared> shared_;
};

class TrayIconController {
 public:
  using DisplayCallback = std::function<void(const std::string& frame)>;

  // The frames of every status for this platform and mode.
  static std::map<std::string_view, std::vector<std::string>> frames_per_status(bool drive_mode);

  // Shows the starting status's icon and subscribes to SyncAppStatusNotification.
  TrayIconController(DisplayCallback display, std::string_view starting_status, bool drive_mode);
  ~TrayIconController();
  TrayIconController(const TrayIconController&) = delete;
  TrayIconController& operator=(const TrayIconController&) = delete;

  // The Windows-style quit sequence's first step: no more status changes reach the icon.
  void unsubscribe_from_sync_app_status_notification();
  std::string_view current_status() const;
  // The count of problem files: while it is above 0 a COMPLETE status shows the ERROR status's icon.
  void problem_files_changed(std::int64_t num_problem_files);

 private:
  // ValueError for an empty status or one without an icon.
  void update_current_sync_app_status(std::string_view status);
  // Shows the icon for the current status and problem count when it is not the one shown.
  void show_icon_for_state();

  std::map<std::string_view, std::unique_ptr<AnimatedStatusIcon>> icons_;
  mutable std::mutex mutex_;  // guards current_status_, problem_files_, shown_ and the subscription
  std::mutex display_mutex_;  // one icon change at a time; taken before mutex_ and the icons' locks
  std::string_view current_status_;
  std::int64_t problem_files_ = 0;
  std::string_view shown_;  // the status whose icon shows
  std::optional<Subscription> subscription_;
};

}  // namespace quarn::ui
