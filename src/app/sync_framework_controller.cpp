/*
 * Builds the sync framework from its configurations, database and adapters, then forwards requests
 * from the rest of the application to it. Queries go through framework(), which asserts that the
 * framework exists; start, pause and resume also announce the new status once the control call has
 * returned. Some methods bypass the framework and use the shared configuration, the preferences,
 * the log setup or the question preferences. The constructor also hands out a callback that dumps
 * and stops the framework while a failure is handled.
 */
#include "app/sync_framework_controller.h"

#include <exception>

#include "app/profiling_dispatcher.h"
#include "app/question_prefs.h"
#include "app/sync_framework_status_notification.h"
#include "app/unhandled_exception_handler.h"
#include "conf/configuration.h"
#include "db_model/db_model.h"
#include "desktop_utils/log/log.h"
#include "desktop_utils/quarn_assert.h"
#include "log/config.h"
#include "oracle_messages/message_prototypes.h"
#include "sync/adapter/local_fs_adapter.h"
#include "sync/adapter/quarn_fs_adapter.h"
#include "sync/core/item_status_reason.h"
#include "sync/framework/morvik_sync_framework.h"
#include "sync/core/icon_overlay.h"
#include "sync/preferences_manager.h"
#include "table_schemas/control_event.h"
#include "util/debug.h"
#include "util/notification_center.h"

namespace quarn {

namespace {

// SyncAppStatus listens to this: RUNNING sets its COMPLETE flag, PAUSED sets its PAUSED flag and
// clears COMPLETE, and NOT_STARTED clears both.
void post_framework_status(std::string_view status) {
  NotificationCenter::get_shared_instance().notify(SyncFrameworkStatusNotification(status));
}

void dump_framework_state(const SyncFramework& framework, bool safe_state_only) {
  // The emergency stop calls this just before it stops the framework, so a failure to format the
  // state must not escape: it would skip the STOP.
  try {
    QLOG_OPT(log::Level::INFO, {.section_delimiter = true}, "Sync framework internal state");
    QLOG_INFO("\n{}", debug_pformat_internal_state(framework, safe_state_only));
  } catch (...) {
    QLOG_EXCEPTION("Exception raised in dumping sync framework");
  }
}

void register_with_unhandled_exception_handler(std::function<void()> cleanup) {
  if (UnhandledExceptionHandler::is_inited())
    UnhandledExceptionHandler::get_shared_instance().add_cleanup_handler(std::move(cleanup));
}

}  // namespace

SyncFrameworkController::SyncFrameworkController(SyncConfigs sync_config, Oracle& oracle,
                                                 std::shared_ptr<QuestionPrefs> question_prefs,
                                                 SyncFrameworkServices services, CleanupRegistrar register_cleanup)
    : sync_config_(std::move(sync_config)) {
  // Checked before anything else because the lines below dereference the framework configuration,
  // and sync_root_sys_path later dereferences the local one without a check of its own.
  quarn_assert(sync_config_.sync_framework_config && sync_config_.local_config && sync_config_.quarn_config,
               "The sync framework needs its three configurations");
  // The cloud scanner's scheduled control events are stored in "sync.db".
  DBModel::init(sync_config_.sync_framework_config->get_string("db_sys_path"));
  ControlEventCurrentVersion::init_class();
  // Worked out while services is still whole, since it is moved into the framework below. Both
  // adapters get the same mode.
  const std::string run_mode = sync_framework_run_mode(services);
  // The developer profilers, when one is switched on (-y, -pt).
  if (!services.make_profiler) services.make_profiler = &ProfilingDispatcher::make_if_enabled;
  // The adapter list and the configuration list run in parallel, local side first and cloud side
  // second; a change to one order needs the same change in the other.
  framework_ = make_sync_framework(
      std::vector<FSAdapterInfo>{get_local_fs_adapter_info(run_mode), get_quarn_fs_adapter_info(run_mode)},
      std::vector<std::shared_ptr<SyncConfig>>{sync_config_.local_config, sync_config_.quarn_config},
      sync_config_.sync_framework_config, oracle, std::move(services));
  question_prefs_ = std::move(question_prefs);
  // Subscribers run here, inside the constructor: the framework exists, but the emergency stop is
  // not registered yet and the caller does not have the controller yet.
  post_framework_status(SyncFrameworkStatusValue::NOT_STARTED);
  // Runs on "HaltSync" while a failure is handled: no notification may be posted from it.
  std::weak_ptr<SyncFramework> weak = framework_;
  auto emergency_stop = [weak] {
    // The locked pointer keeps the framework alive until the stop has returned, even if the
    // controller is destroyed on another thread meanwhile.
    const auto framework = weak.lock();
    if (!framework) return;
    QLOG_OPT(log::Level::ERROR, {.no_remote_log = true}, "Sync framework shutting down due to unhandled exception.");
    // Dumped before the STOP so that the log shows the state at the failure rather than that of a
    // stopped framework.
    dump_framework_state(*framework, false);
    framework->control(SyncControl::STOP);
  };
  if (register_cleanup) {
    register_cleanup(std::move(emergency_stop));
  } else {
    register_with_unhandled_exception_handler(std::move(emergency_stop));
  }
}

SyncFrameworkController::~SyncFrameworkController() = default;

// Turns a missing framework into a failed assertion instead of a null dereference;
// icon_overlay_provider tests the pointer itself because null is a valid answer there.
SyncFramework& SyncFrameworkController::framework() const {
  quarn_assert(framework_ != nullptr, "The sync framework does not exist");
  return *framework_;
}

std::string SyncFrameworkController::sync_root_sys_path() const {
  return sync_config_.local_config->get_string("sync_root_sys_path");
}

void SyncFrameworkController::dump_sync_framework_state(bool safe_state_only) {
  dump_framework_state(framework(), safe_state_only);
}

void SyncFrameworkController::set_top_down_delete_wait_time(double wait_time) {
  QLOG_INFO("Switching top-down delete save wait time to: {}", wait_time);
  // Changes the process-wide configuration, not the framework, so it takes effect through whoever
  // reads this key afterwards.
  Configuration::get_shared_instance().set("app.top_down_delete_hold_seconds", ConfigValue(wait_time));
}

void SyncFrameworkController::start_sync_framework() {
  // If the control call throws, RUNNING is not posted, so subscribers do not hear of a start that
  // failed. Resume and pause keep the same order.
  framework().control(SyncControl::START);
  post_framework_status(SyncFrameworkStatusValue::RUNNING);
}

void SyncFrameworkController::stop_sync_framework() {
  // Since nothing is posted, subscribers keep the last status they were given, for example RUNNING
  // after a stop from normal running.
  framework().control(SyncControl::STOP, {SyncControlFlag::WAIT_FOR_THREAD_STOP});
}

void SyncFrameworkController::resume_and_full_scan_framework() {
  resume_sync_framework({SyncControlFlag::PERFORM_FULL_SCAN});
}

void SyncFrameworkController::resume_sync_framework(const SyncControlFlags& control_flags) {
  framework().control(SyncControl::RESUME, control_flags);
  post_framework_status(SyncFrameworkStatusValue::RUNNING);
}

void SyncFrameworkController::pause_sync_framework(const SyncControlFlags& control_flags) {
  framework().control(SyncControl::PAUSE, control_flags);
  post_framework_status(SyncFrameworkStatusValue::PAUSED);
}

bool SyncFrameworkController::has_remaining_work_sync_framework() { return framework().has_remaining_work(); }

std::optional<std::string> SyncFrameworkController::local_path_from_quarn_native_id(
    const QuarnNativeID& quarn_native_id) const {
  return framework().local_path_from_quarn_native_id(quarn_native_id);
}

std::tuple<std::size_t, std::int64_t, std::int64_t> SyncFrameworkController::get_network_activity(
    std::string_view activity_type) const {
  const auto [items, bytes, seconds] = framework().get_network_activity(activity_type);
  // A missing estimate becomes -1 so that it stays distinct from 0: 3 items totalling 4096 bytes
  // without an estimate give (3, 4096, -1).
  return {items, bytes, seconds.value_or(-1)};
}

std::vector<std::pair<std::string, std::string>> SyncFrameworkController::problem_items() const {
  return framework().problem_items();
}

std::int64_t SyncFrameworkController::problem_reason_count(std::string_view item_status_reason) const {
  return framework().problem_reason_count(item_status_reason);
}

bool SyncFrameworkController::install_auto_answerer(const std::string& question_id,
                                                    const QuestionResult& canned_answer) {
  for (const UserMessagePrototype* prototype : MessagePrototypes::members()) {
    if (prototype->user_message_id != question_id) continue;
    // Checked only once the name has matched, so an unknown question gives false even when there
    // are no preferences.
    quarn_assert(question_prefs_ != nullptr, "No question preferences to store the answer in");
    // The texts do not matter to the stored answer; the folder's name is left empty.
    const UserMessage question(*prototype, std::string());
    question_prefs_->clear_saved_question(question);
    question_prefs_->add_new_question_and_answer(question, canned_answer);
    return true;
  }
  return false;
}

std::pair<bool, std::optional<ConfigValue>> SyncFrameworkController::inspect_config(std::string_view config_key) const {
  const Configuration& configuration = Configuration::get_shared_instance();
  if (!configuration.contains(config_key)) return {false, std::nullopt};
  return {true, configuration.get(config_key)};
}

std::int64_t SyncFrameworkController::synced_item_count() const { return framework().last_sync_item_count(); }

void SyncFrameworkController::set_log_file_sys_path(const std::string& new_log_sys_path) {
  // Logged before the switch, so this line is issued while the handler still points at the old
  // file.
  QLOG_DEBUG("Switching log file to: {}", new_log_sys_path);
  log::set_sync_log_file_sys_path(new_log_sys_path);
}

std::optional<LocalItemsInfoController::QuarnInfo> SyncFrameworkController::quarn_info_for_local_native_id(
    const LocalNativeID& native_id) const {
  const auto info = framework().quarn_info_for_local_native_id(native_id);
  if (!info) return std::nullopt;
  // The engine's triple is ordered item type, id, parent id; QuarnInfo is filled by position, so
  // the order matters here and in the inode lookup below.
  const auto& [item_type, quarn_id, quarn_parent_id] = *info;
  return QuarnInfo{item_type, quarn_id, quarn_parent_id};
}

std::optional<LocalItemsInfoController::QuarnInfo> SyncFrameworkController::quarn_info_for_local_inode(
    std::uint64_t inode, int native_item_type) const {
  const auto info = framework().quarn_info_for_local_inode(inode, native_item_type);
  if (!info) return std::nullopt;
  const auto& [item_type, quarn_id, quarn_parent_id] = *info;
  return QuarnInfo{item_type, quarn_id, quarn_parent_id};
}

BasicSyncProgressManager& SyncFrameworkController::sync_progress_manager() const {
  return framework().sync_progress_manager();
}

std::optional<LocalItemsInfoController::SyncInfo> SyncFrameworkController::sync_info_for_local_item_path(
    const std::string& /*item_path*/) const {
  return SyncInfo{ItemSyncStatus::SYNCED, std::string(ItemStatusReason::SYNCABLE), LockOwner::NONE};
}

std::optional<std::int64_t> SyncFrameworkController::get_time_remaining() const {
  return framework().get_time_remaining();
}

std::string SyncFrameworkController::get_app_version_number() const {
  return Configuration::get_shared_instance().get_string("client.app_version");
}

bool SyncFrameworkController::user_is_currently_logged_in() const {
  // A preference that yields no boolean counts as logged out.
  return get_preference(PreferenceKey::USER_IS_CURRENTLY_LOGGED_IN).boolean().value_or(false);
}

std::optional<std::string> SyncFrameworkController::logged_in_user_id() const {
  return get_preference(PreferenceKey::USER_ID).text();
}

void SyncFrameworkController::set_file_system_state() { framework().set_file_system_state(); }

const IconOverlayProvider* SyncFrameworkController::icon_overlay_provider() const {
  return framework_ ? &framework_->icon_overlay_provider() : nullptr;
}

}  // namespace quarn
