// The update worker: asks the service which release follows the running version, downloads the
// package into the update folder (or reuses one already there), verifies it and hands it to the
// installer, which ends the process when the hand-over succeeds.
//
//   AutoUpdate auto_update(is_ui_visible);   // the application object's constructor
//   if (auto_update.is_allowed()) auto_update.synchronous_auto_update();   // "SyncAppThread"
//   ...
//   if (auto_update.is_allowed()) auto_update.start();   // "AutoUpdater": a check now, then at random
//   auto_update.stop();                                   // the application services' clean-up
//
// A package passes only when its SHA-1 equals the release's checksum (a check of the transfer)
// and its Ed25519 signature, made over its SHA-256 and its version, is valid under the key built
// into the program, whatever the package's name (package_verifier.h). A package that fails to
// install is tried at most MAX_UPDATE_TRIES times per version: the count lives in the preferences
// LAST_ATTEMPTED_UPDATE_VERSION / LAST_ATTEMPTED_UPDATE_COUNT and survives restarts.
//
// An authentication failure of the release query empties the check period and waits for
// AuthenticationStatusChangedNotification AUTH_READY; a network failure waits for
// CommunicationStatusChangedNotification ONLINE; either wakes the loop at once.
//
// Ownership: the application object owns it; `stop()` then the destructor join the thread
// (bounded). Threads: checks run on the calling thread (the synchronous one) and on
// "AutoUpdater"; the wake-ups run on the thread that posts the notification; `stop()` from any
// thread. `auto_update_lock_` (re-entrant) guards the retry subscriptions and the period;
// `event_mutex_` (leaf, taken inside it) guards the retry event. Neither is held across a check,
// a network call or a notification.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/auto_update/sync_version.h"
#include "desktop_utils/enum.h"
#include "desktop_utils/seconds.h"
#include "util/notification_center.h"

namespace quarn {

class AccessTokenSource;
class NetworkLayer;
class QuarnServerAPI;
class SyncThread;

// What the installer is handed.
struct InstallRequest {
  std::string package_path;
  std::optional<std::string> signature;  // hex; the updater checks it again
  std::string expected_version;
  std::string current_version;
  std::string logs_directory;
};

// How one check ended (an AutoUpdateOutcome member; for the log and the tests).
QUARN_ENUM(AutoUpdateOutcome, std::string_view, NO_RELEASE, NOT_NEWER, ABANDONED, RETRIEVAL_FAILED, STOPPED,
           HANDED_OVER, FAILED);

struct AutoUpdateOptions {
  // The signed-in session; none: the process's OAuth2 session.
  std::shared_ptr<const AccessTokenSource> session;
  // None: NetworkLayer::get_shared_instance().
  std::shared_ptr<NetworkLayer> network;
  // The update folder; none: FileManager AUTO_UPDATER_DIRECTORY (created when missing).
  std::optional<std::string> updater_directory;
  // The logs folder handed to the installer; none: FileManager's logs folder.
  std::optional<std::string> logs_directory;
  // Hands the package over; returns when the hand-over was abandoned. None: Installer::launch.
  std::function<void(const InstallRequest&)> launch_installer;
  // Stops an updater service found running when no update is offered; true when it was running.
  // None: Installer::safe_stop_updater_service.
  std::function<bool()> stop_updater_service;
  // A number in [0, 1) for the randomised period; none: uniform random.
  std::function<double()> random_unit;
  // Told each wait of the loop before it starts (none: until woken).
  std::function<void(std::optional<Seconds>)> on_wait;
};

class AutoUpdate {
 public:
  static constexpr int MAX_UPDATE_TRIES = 3;
  static constexpr std::string_view kMetricModule = "auto_update";
  static constexpr std::string_view kSubscriberName = "AutoUpdate";

  explicit AutoUpdate(std::function<bool()> is_ui_visible, AutoUpdateOptions options = {});
  ~AutoUpdate();
  AutoUpdate(const AutoUpdate&) = delete;
  AutoUpdate& operator=(const AutoUpdate&) = delete;

  // A build that names an update signing key (else logged once: "Automatic updates are off: this
  // build names no update signing key"), `auto_update.enabled`, a packaged build and not a
  // developer build.
  static bool is_allowed();

  // One check on the calling thread, with the download budget of
  // `auto_update.synchronous_auto_update_backoff_timeout`.
  std::string_view synchronous_auto_update();
  // Starts "AutoUpdater" (once).
  void start();
  // Sets `stopped`, wakes the loop and joins the thread (bounded). A download in progress is not
  // interrupted, but no installation follows it.
  void stop();

  // One check; `download_budget` none: the network layer's default.
  std::string_view check_for_update(bool synchronous, std::optional<double> download_budget);
  // The seconds between checks, or none (wait until woken).
  std::optional<Seconds> new_version_check_period() const;
  const std::string& updater_directory() const { return updater_directory_; }

 private:
  void run_loop();
  std::optional<SyncVersion> get_new_version_info();
  // The package's path when it was retrieved and verified.
  std::optional<std::string> retrieve_and_verify(const SyncVersion& version, std::optional<double> download_budget);
  bool download(const SyncVersion& version, const std::string& package_path, std::optional<double> download_budget);
  void install(const SyncVersion& version, const std::string& package_path);
  void empty_updater_directory();
  void record_metric(std::string_view metric_type, const std::string& next_version);
  void wait_for_authentication();
  void wait_for_network();
  // The retry hand-off of both notifications.
  void wake_after_retry_condition();
  Seconds compute_check_period() const;

  std::function<bool()> is_ui_visible_;
  AutoUpdateOptions options_;
  std::shared_ptr<const AccessTokenSource> session_;
  std::unique_ptr<QuarnServerAPI> quarn_api_;
  std::string updater_directory_;
  std::atomic<bool> stopped_{false};

  mutable std::recursive_mutex auto_update_lock_;  // guards the members below
  std::optional<Seconds> new_version_check_period_;
  std::optional<Subscription> authentication_subscription_;
  std::optional<Subscription> communication_subscription_;
  std::shared_ptr<SyncThread> thread_;

  std::mutex event_mutex_;  // guards retry_event_
  std::condition_variable event_changed_;
  bool retry_event_ = false;
};

}  // namespace quarn
