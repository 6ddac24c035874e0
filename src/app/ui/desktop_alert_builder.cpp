/*
 * Turns posted notifications into desktop alerts. For a notification class, the constructor
 * registers a translator and then subscribes; a delivery goes through State::handle, which asks
 * the filters, creates the translator and lets send_alert pass the result of the matching
 * `translate` overload to the sink. The builder owns the state while the subscriptions hold it
 * weakly, so a delivery that starts after the builder is gone does nothing.
 */
#include "app/ui/desktop_alert_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "app/authentication_notifications.h"
#include "app/startup_notifications.h"
#include "app/sync_app_notification.h"
#include "app/sync_root_folder_notifications.h"
#include "app/ui/context_menu_notifications.h"
#include "app/ui/ui_notifications.h"
#include "app/ui/desktop_alert_center.h"
#include "app/ui/desktop_alerts.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/factory.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "util/lock_rank.h"
#include "sync/core/conflict_fs_change_notification.h"
#include "sync/core/item_status_reason.h"
#include "sync/fs_sync_api/remove_folder_notification.h"
#include "sync/gen3_migration/gen3_migration_notifications.h"
#include "sync/monitor/monitor_status.h"
#include "sync/preferences_manager.h"
#include "sync/sync_progress/sync_complete_user_notification.h"

namespace quarn::ui {

namespace {

// Returns the concrete alert as a pointer to the const base, so that the `translate` overloads
// share one return type.
template <typename Alert, typename... Args>
DesktopAlertPtr make(Args&&... args) {
  return std::make_shared<const Alert>(std::forward<Args>(args)...);
}

// Maps the empty string, which notifications use for "no reason", to nullopt: "" gives nullopt,
// "disk full" gives "disk full". The view points into `reason` and must be used before that string
// goes; in the calls below the string lives until the alert has been constructed.
std::optional<std::string_view> reason_or_none(const std::string& reason) {
  if (reason.empty()) return std::nullopt;
  return reason;
}

// The translations, one per notification class.
DesktopAlertPtr translate(const NewProblemFilesNotification& n) {
  return make<NewProblemFilesDesktopAlert>(n.new_problem_files());
}
DesktopAlertPtr translate(const ConflictFSChangeNotification& n) {
  return make<ConflictFSChangeDesktopAlert>(n.old_name(), n.new_name());
}
DesktopAlertPtr translate(const RemoveFolderNotification& n) {
  return make<RemoveFolderDesktopAlert>(n.folder_name(), n.unsync(), reason_or_none(n.failure_reason()),
                                        n.click_unsync());
}
DesktopAlertPtr translate(const SyncRootFolderCreationPermissionErrorNotification& n) {
  return make<SyncRootFolderCreationPermissionErrorDesktopAlert>(n.error_text());
}
DesktopAlertPtr translate(const SyncRootFolderAccessPermissionErrorNotification& n) {
  return make<SyncRootFolderAccessPermissionErrorDesktopAlert>(n.error_text());
}
DesktopAlertPtr translate(const SyncRootFolderGenericFSErrorNotification& n) {
  return make<SyncRootFolderGenericFSErrorDesktopAlert>(n.error_text());
}
DesktopAlertPtr translate(const SyncRootFolderMissingNotification& n) {
  return make<SyncRootFolderMissingDesktopAlert>(n.awaited());
}
// The class of the notification alone decides this alert; there are no fields to pass on.
DesktopAlertPtr translate(const Gen3MigrationStartedNotification&) { return make<Gen3MigrationStartedDesktopAlert>(); }
DesktopAlertPtr translate(const Gen3MigrationResumedNotification&) { return make<Gen3MigrationResumedDesktopAlert>(); }
DesktopAlertPtr translate(const Gen3MigrationFinishedNotification& n) {
  // One notification class leads to two alert classes: with leftovers the user is also told the
  // name of the remaining folder, otherwise the plain finished alert is used.
  if (n.has_leftovers()) return make<Gen3MigrationFinishedWithLeftoversDesktopAlert>(n.remaining_folder_name());
  return make<Gen3MigrationFinishedDesktopAlert>();
}
// The reason is handed over as it is, without reason_or_none, so an empty one reaches the alert as
// an empty string.
DesktopAlertPtr translate(const SyncFolderBackedUpNotification& n) {
  return make<SyncRootFolderBackedUpDesktopAlert>(n.backed_up_folder_path(), n.reason());
}
DesktopAlertPtr translate(const ShareQuarnLinkCompletedNotification& n) {
  return make<ShareQuarnLinkCompletedAlert>(n.filename(), reason_or_none(n.reason()));
}
DesktopAlertPtr translate(const SyncFolderInvalidFileSystemNotification&) {
  return make<SyncRootFolderInvalidFileSystemAlert>();
}
DesktopAlertPtr translate(const SyncAdminConfiguredFolderInvalidFileSystemNotification&) {
  return make<SyncAdminConfiguredFolderInvalidFileSystemAlert>();
}
DesktopAlertPtr translate(const Gen3FolderInvalidFileSystemNotification&) {
  return make<Gen3FolderInvalidFileSystemAlert>();
}
DesktopAlertPtr translate(const CannotConstructWebAppURLNotification& n) {
  return make<CannotConstructWebAppURLAlert>(n.filename());
}
DesktopAlertPtr translate(const IncompatibleQuarnEditNotification&) { return make<IncompatibleQuarnEditAlert>(); }
DesktopAlertPtr translate(const WindowsIconizerUpgradedNotification&) { return make<WindowsIconizerUpgradedAlert>(); }
DesktopAlertPtr translate(const SyncCompleteUserNotification& n) {
  return make<SyncCompleteDesktopAlert>(n.completed_items());
}
DesktopAlertPtr translate(const PermissionDeniedNotification& n) {
  return make<PermissionDeniedDesktopAlert>(n.problem_action(), n.old_name(), n.new_name(), n.parent_folder_name());
}
DesktopAlertPtr translate(const OSEndOfLifeNotification& n) { return make<OSEolDesktopAlert>(n.os_name(), n.eol_date()); }
DesktopAlertPtr translate(const LockUnlockNotification& n) {
  return make<LockUnlockDesktopAlert>(n.item_name(), n.locked(), reason_or_none(n.failure_reason()));
}
DesktopAlertPtr translate(const SyncFinderExtensionDisabledNotification&) {
  return make<SyncFinderExtensionDisabledAlert>();
}

// Copies the paths into a vector through iterators, so the alert's argument does not depend on the
// container the notification uses.
DesktopAlertPtr translate(const ScannerInconsistencyNotification& n) {
  return make<ScannerInconsistencyDesktopAlert>(
      std::vector<std::string>(n.unscannable_paths().begin(), n.unscannable_paths().end()));
}
DesktopAlertPtr translate(const SessionStorageFailedNotification& n) {
  return make<SessionStorageFailedDesktopAlert>(n.user_initiated());
}
DesktopAlertPtr translate(const DevicePinningFailedNotification&) { return make<DevicePinningFailedDesktopAlert>(); }
DesktopAlertPtr translate(const AuthorizationFailedNotification& n) {
  return make<AuthorizationFailedDesktopAlert>(n.error_code(), n.error_description());
}
DesktopAlertPtr translate(const AuthCodeExchangeFailedNotification& n) {
  return make<AuthCodeExchangeFailedDesktopAlert>(n.exception());
}

// The translator of notification class N.
template <typename N>
class DesktopAlertTranslatorFor final : public DesktopAlertTranslator {
 public:
  // Keeps only a reference to the notification, so a translator must not outlive the delivery it
  // was created for.
  explicit DesktopAlertTranslatorFor(const Notification& notification) : DesktopAlertTranslator(notification) {}
  // The cast is unchecked. It holds because the factory key is the exact class of the notification
  // and this template is registered under typeid(N). Overload resolution on N then picks the
  // `translate` function at compile time.
  DesktopAlertPtr build_alert() const override { return translate(static_cast<const N&>(notification())); }
};

using TranslatorFactory = Factory<DesktopAlertTranslator, const Notification&>;

}  // namespace

DesktopAlertPtr DesktopAlertTranslator::build_alert() const {
  throw NotImplementedError(fmt::format("No desktop alert translation for {}", notification_.name()));
}

// A null result from build_alert means that there is nothing to show, and the sink is not called.
void DesktopAlertTranslator::send_alert(const DesktopAlertSink& sink) const {
  if (DesktopAlertPtr alert = build_alert()) sink(std::move(alert));
}

// Everything a delivery needs, kept apart from the builder so that a running delivery can hold on
// to it while the builder is being destroyed.
struct DesktopAlertBuilder::State {
  DesktopAlertSink sink;
  TranslatorFactory factory;
  std::vector<std::string> classes;  // subscription order
  mutable RankedMutex filters_mutex{LockLevel::leaf};  // guards filters
  std::vector<AlertFilter> filters;

  // Runs one notification through the filters, the translator and the sink. It is const because
  // subscriptions reach the state through a pointer to const, which is also why the mutex is
  // mutable.
  void handle(const Notification& notification) const {
    try {
      // Works on a copy of the list, so a filter may itself register or unregister filters without
      // deadlocking. The copied shared pointers also keep a filter alive if it is unregistered
      // meanwhile.
      std::vector<AlertFilter> snapshot;
      {
        std::lock_guard lock(filters_mutex);
        snapshot = filters;
      }
      // The first refusal ends the delivery: with three filters answering true, false and true,
      // the third is not asked and no alert is built.
      for (const AlertFilter& filter : snapshot) {
        if (!(*filter)(notification)) return;
      }
      // The translator exists for this statement only, and the sink is called on the posting
      // thread before it ends.
      factory.create(notification)->send_alert(sink);
    } catch (...) {
      // The poster must not see the fault: the notification center calls us on its thread.
      QLOG_EXCEPTION("No desktop alert for {}: building it failed", sanitized_text(notification.to_string()));
    }
  }
};

DesktopAlertBuilder::DesktopAlertBuilder(DesktopAlertSink sink) : state_(std::make_shared<State>()) {
  // An empty sink selects the shared alert center. The center is looked up when an alert arrives,
  // not here, so the builder itself does not hold on to one particular center.
  state_->sink = sink ? std::move(sink)
                      : DesktopAlertSink([](DesktopAlertPtr alert) {
                          DesktopAlertCenter::get_shared_instance().notify(std::move(alert));
                        });
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  // Ties one notification class to its translator, its listed name and its subscription. A new
  // notification needs both a `translate` overload and an `add` call below; the overload alone
  // would not be reached.
  auto add = [&]<typename N>(std::type_identity<N>) {
    // Registered before the subscription is made, because a delivery may come from another thread
    // at once and must find its translator.
    state_->factory.register_class<DesktopAlertTranslatorFor<N>>(std::type_index(typeid(N)));
    state_->classes.emplace_back(N::class_name);
    // The weak pointer keeps the notification center from prolonging the state's life; a strong
    // one would leave it alive for as long as the subscription exists.
    subscriptions_.push_back(center.subscribe<N>(
        "DesktopAlertBuilder", [state = std::weak_ptr<const State>(state_)](const N& notification) {
          // A successful lock holds the state until handle returns, even if the builder is
          // destroyed meanwhile.
          if (auto alive = state.lock()) alive->handle(notification);
        }));
  };
  // In the order of subscription.
  add(std::type_identity<ScannerInconsistencyNotification>());
  add(std::type_identity<NewProblemFilesNotification>());
  add(std::type_identity<ConflictFSChangeNotification>());
  add(std::type_identity<RemoveFolderNotification>());
  add(std::type_identity<SessionStorageFailedNotification>());
  add(std::type_identity<SyncRootFolderCreationPermissionErrorNotification>());
  add(std::type_identity<SyncRootFolderAccessPermissionErrorNotification>());
  add(std::type_identity<SyncRootFolderGenericFSErrorNotification>());
  add(std::type_identity<SyncRootFolderMissingNotification>());
  add(std::type_identity<Gen3MigrationStartedNotification>());
  add(std::type_identity<Gen3MigrationResumedNotification>());
  add(std::type_identity<Gen3MigrationFinishedNotification>());
  add(std::type_identity<AuthorizationFailedNotification>());
  add(std::type_identity<AuthCodeExchangeFailedNotification>());
  add(std::type_identity<DevicePinningFailedNotification>());
  add(std::type_identity<SyncFolderBackedUpNotification>());
  add(std::type_identity<ShareQuarnLinkCompletedNotification>());
  add(std::type_identity<SyncFolderInvalidFileSystemNotification>());
  add(std::type_identity<SyncAdminConfiguredFolderInvalidFileSystemNotification>());
  add(std::type_identity<Gen3FolderInvalidFileSystemNotification>());
  add(std::type_identity<CannotConstructWebAppURLNotification>());
  add(std::type_identity<IncompatibleQuarnEditNotification>());
  add(std::type_identity<WindowsIconizerUpgradedNotification>());
  add(std::type_identity<SyncCompleteUserNotification>());
  add(std::type_identity<PermissionDeniedNotification>());
  add(std::type_identity<OSEndOfLifeNotification>());
  add(std::type_identity<LockUnlockNotification>());
  add(std::type_identity<SyncFinderExtensionDisabledNotification>());
}

// Unsubscribes with the same label that was used for subscribing, before the members are
// destroyed.
DesktopAlertBuilder::~DesktopAlertBuilder() {
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  for (const Subscription& subscription : subscriptions_) center.unsubscribe("DesktopAlertBuilder", subscription);
}

// Compares pointers, not behaviour: two filters made separately from the same lambda are two
// entries. The filter must not be null, since handle dereferences it. Filters are asked in the
// order of their registration.
void DesktopAlertBuilder::register_alert_filter(AlertFilter filter) {
  std::lock_guard lock(state_->filters_mutex);
  if (std::find(state_->filters.begin(), state_->filters.end(), filter) == state_->filters.end()) {
    state_->filters.push_back(std::move(filter));
  }
}

// One call removes a filter however often it was registered. A delivery that has already copied
// the list may still ask it afterwards.
void DesktopAlertBuilder::unregister_alert_filter(const AlertFilter& filter) {
  std::lock_guard lock(state_->filters_mutex);
  std::erase(state_->filters, filter);
}

// Read without a lock, since the list is filled in the constructor and not changed afterwards.
std::vector<std::string> DesktopAlertBuilder::subscribed_notification_classes() const { return state_->classes; }

}  // namespace quarn::ui
