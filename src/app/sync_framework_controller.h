// The application's one handle on the sync engine. `SyncFrameworkController` builds the sync
// framework when syncing starts and everything above the engine (the application object, the
// local-items provider, the test-harness control server, the external UI channel) reaches the
// framework only through it.
//
//   SyncFrameworkController controller({framework_config, local_config, quarn_config}, oracle,
//                                      question_prefs, services);   // posts NOT_STARTED
//   controller.set_file_system_state();
//   controller.start_sync_framework();                              // posts RUNNING
//   controller.pause_sync_framework();                              // posts PAUSED
//   controller.resume_sync_framework();                             // posts RUNNING
//   controller.stop_sync_framework();                               // posts nothing
//
// Construction opens the control-event table in "sync.db", builds the framework (local side first),
// posts SyncFrameworkStatusNotification NOT_STARTED before it returns, and registers the emergency
// stop with the unhandled-exception handler: on "HaltSync" it logs "Sync framework shutting down due
// to unhandled exception." (never sent as telemetry), dumps the framework's full state and stops it
// without flags, posting nothing. The emergency stop holds the framework by weak_ptr, so it does
// nothing once the controller is gone.
//
// Ownership: the application object owns the controller from the start of sync until the process
// ends; the controller shares the framework with nobody but the emergency stop (and tests). The
// question preferences are shared; the broker must outlive the controller.
//
// Threads: control operations run on the caller's thread ("SyncAppThread" for the start, the UI or
// a worker for pause and resume, "ShutdownThread"/"LogoutThread" for the stop, the control server's
// thread) and serialise in the framework's lock; the status is posted after the framework's control
// returned, with no lock held, and its handlers run on the calling thread. Queries take the locks of
// the parts they ask. The controller has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/local_items_info_provider.h"
#include "conf/config_value.h"
#include "oracle/oracle.h"
#include "sync/core/sync_config.h"
#include "sync/core/sync_control.h"
#include "sync/framework/sync_framework.h"
#include "util/log_utils.h"

namespace quarn {

class BasicSyncProgressManager;
class IconOverlayProvider;
class QuestionPrefs;

// The framework's configuration and the two sides' (local, cloud).
struct SyncConfigs {
  std::shared_ptr<SyncFrameworkConfig> sync_framework_config;
  std::shared_ptr<SyncConfig> local_config;
  std::shared_ptr<SyncConfig> quarn_config;
};

class SyncFrameworkController final : public LocalItemsInfoController, public SyncFrameworkStateDumper {
 public:
  // Registers the emergency stop; the default adds it to the unhandled-exception handler's
  // clean-ups (when the handler exists).
  using CleanupRegistrar = std::function<void(std::function<void()> cleanup)>;

  // Raises what the framework's construction raises (nothing is posted then).
  SyncFrameworkController(SyncConfigs sync_config, Oracle& oracle, std::shared_ptr<QuestionPrefs> question_prefs,
                          SyncFrameworkServices services, CleanupRegistrar register_cleanup = {});
  ~SyncFrameworkController() override;
  SyncFrameworkController(const SyncFrameworkController&) = delete;
  SyncFrameworkController& operator=(const SyncFrameworkController&) = delete;

  // The local configuration's sync_root_sys_path.
  std::string sync_root_sys_path() const;
  // Logs "Sync framework internal state" as a section heading, then the state on the next lines;
  // a failure is logged with its traceback and swallowed.
  void dump_sync_framework_state(bool safe_state_only = false) override;
  // Logs the change and sets app.top_down_delete_hold_seconds.
  void set_top_down_delete_wait_time(double wait_time);

  // START, then RUNNING posted.
  void start_sync_framework();
  // STOP with WAIT_FOR_THREAD_STOP; posts nothing.
  void stop_sync_framework();
  // resume_sync_framework with PERFORM_FULL_SCAN.
  void resume_and_full_scan_framework();
  // RESUME with the flags, then RUNNING posted.
  void resume_sync_framework(const SyncControlFlags& control_flags = {});
  // PAUSE with the flags, then PAUSED posted.
  void pause_sync_framework(const SyncControlFlags& control_flags = {});

  bool has_remaining_work_sync_framework();
  // The path below the sync folder of the local counterpart of a cloud item, or none.
  std::optional<std::string> local_path_from_quarn_native_id(const QuarnNativeID& quarn_native_id) const;
  // (items, bytes, seconds) remaining of UPLOADS or DOWNLOADS (a NetworkActivityType); the seconds
  // are -1 while there is no estimate.
  std::tuple<std::size_t, std::int64_t, std::int64_t> get_network_activity(std::string_view activity_type) const;
  // (path, ItemStatusReason) of every current problem item.
  std::vector<std::pair<std::string, std::string>> problem_items() const;
  // The problem items with this reason, hidden ones included.
  std::int64_t problem_reason_count(std::string_view item_status_reason) const;
  // Replaces the remembered answer of a question (a MessagePrototypes member's name): false for an
  // unknown name; a question without a preference raises KeyError (from the question preferences).
  bool install_auto_answerer(const std::string& question_id, const QuestionResult& canned_answer);
  // (true, value) of a configuration key, or (false, none) for an unknown key.
  std::pair<bool, std::optional<ConfigValue>> inspect_config(std::string_view config_key) const;
  std::int64_t synced_item_count() const;
  // Logs the change at DEBUG and points the switchable log handler at the file.
  void set_log_file_sys_path(const std::string& new_log_sys_path);
  std::optional<QuarnInfo> quarn_info_for_local_native_id(const LocalNativeID& native_id) const override;
  std::optional<QuarnInfo> quarn_info_for_local_inode(std::uint64_t inode, int native_item_type) const override;
  BasicSyncProgressManager& sync_progress_manager() const;
  // The framework has no path query: every path answers (SYNCED, SYNCABLE, NONE).
  std::optional<SyncInfo> sync_info_for_local_item_path(const std::string& item_path) const override;
  // Seconds, 0 when done, none while the estimate is being computed.
  std::optional<std::int64_t> get_time_remaining() const;
  std::string get_app_version_number() const;
  // The preferences USER_IS_CURRENTLY_LOGGED_IN and USER_ID.
  bool user_is_currently_logged_in() const;
  std::optional<std::string> logged_in_user_id() const;
  // The framework's set_file_system_state (before the start).
  void set_file_system_state();
  bool sync_framework_initialized() const { return framework_ != nullptr; }
  const IconOverlayProvider* icon_overlay_provider() const override;

  // The framework, for the application's diagnostics and tests.
  const std::shared_ptr<SyncFramework>& sync_framework() const { return framework_; }

 private:
  SyncFramework& framework() const;

  SyncConfigs sync_config_;
  std::shared_ptr<QuestionPrefs> question_prefs_;
  std::shared_ptr<SyncFramework> framework_;
};

}  // namespace quarn
