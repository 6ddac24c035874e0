/*
 * Carries out the context menu's actions on a local item through the server API and reports each
 * outcome as a notification. An action looks up the item's cloud id and type, runs its step and
 * ends in one of three ways: done, failed with a reason, or parked because the access token was
 * refused. Parked requests wait, under parked_mutex_, for a status change: a renewed session runs
 * them again from the start on a worker thread, and going offline turns them into failures. The
 * object must be owned by a shared pointer, as the subscriptions and the worker refer back to it.
 */
#include "app/ui/context_menu_behavior.h"

#include <stdexcept>

#include <fmt/format.h>

#include "app/ui/context_menu_notifications.h"
#include "conf/configuration.h"
#include "desktop_utils/log/log.h"
#include "sync/core/icon_overlay.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/core/sync_thread.h"
#include "sync/fs_sync_api/remove_folder_notification.h"
#include "util/localization_utils.h"
#include "util/network/url_query.h"
#include "util/status_change_notifications.h"
#include "util/system_clipboard.h"
#include "util/web_browser.h"

namespace quarn::ui {

namespace {

constexpr std::string_view kSubscriber = "ContextMenuBehavior";
using Reason = ContextMenuNotificationReason;

// A permanent failure of an action; it ends the action with its notification.
struct ContextMenuFailure {
  // The message goes to the log only; the reason is what the posted notification carries.
  std::string message;
  std::string_view reason = Reason::UNKNOWN;
};
// The access token was refused: the action waits for a renewed session.
struct ContextMenuRetry {};

std::string describe(const LocalItemInfo& info) {
  return fmt::format("LocalItemInfo(item_type={}, opposite_fs_id={}, opposite_fs_parent_id={}, sync_status={}, "
                     "item_status={})",
                     info.item_type ? std::string(enum_name(*info.item_type)) : "None",
                     info.opposite_fs_id.value_or("None"), info.opposite_fs_parent_id.value_or("None"),
                     info.sync_status ? std::to_string(*info.sync_status) : "None",
                     info.item_status ? std::to_string(*info.item_status) : "None");
}

// The start of every step: an item without cloud id or type cannot be acted on.
void check_item(const LocalItemInfo& info) {
  if (info.opposite_fs_id && info.item_type) return;
  // Tells an item that is still on its way from one that sync has trouble with. For example, a
  // PENDING item without a cloud id is reported as not yet synced, while one with no sync status
  // and the Problem overlay is reported as a problem or hidden item.
  const bool syncing = (info.sync_status && (*info.sync_status == ItemSyncStatus::SYNCED ||
                                             *info.sync_status == ItemSyncStatus::PENDING)) ||
                       (info.item_status && *info.item_status != SyncIconOverlay::NoOverlay &&
                        *info.item_status != SyncIconOverlay::Problem);
  throw ContextMenuFailure{fmt::format("No quarn id or item type in item_info: {}", describe(info)),
                           syncing ? Reason::APPARENTLY_NOT_YET_SYNCED : Reason::PROBLEM_OR_HIDDEN_ITEM};
}

void check_result(const QuarnResult& result) {
  if (result.is_success()) return;
  // Tested before the other reasons because this one does not end the action: the retry type makes
  // execute_user_request park it without posting a failure.
  if (result.failure_reason() == SyncFailureReason::AUTHENTICATION_ERROR) throw ContextMenuRetry{};
  if (result.failure_reason() == SyncFailureReason::COMMUNICATION_ERROR) {
    throw ContextMenuFailure{"Could not reach the service", Reason::NETWORK_COMMUNICATION_ERROR};
  }
  throw ContextMenuFailure{fmt::format("API call failed with reason {}", result.failure_reason()), Reason::UNKNOWN};
}

std::optional<std::string> link_url(const QuarnResult& result) {
  const nlohmann::json& item = result.quarn_item_json();
  // Each level's type is checked before it is used, since a null or missing shared_link is an
  // ordinary answer for an item without a link. The result is then none and the caller can create
  // one.
  if (!item.is_object()) return std::nullopt;
  const auto link = item.find("shared_link");
  if (link == item.end() || !link->is_object()) return std::nullopt;
  const auto url = link->find("url");
  if (url == link->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

// UTF-8 bytes as "%XX" but for the ASCII letters, digits, "_", ".", "-", "~" and "/".
std::string mail_encode(const std::string& text) { return percent_encode(text, "/"); }

}  // namespace

std::shared_ptr<ContextMenuBehavior> ContextMenuBehavior::create(
    std::shared_ptr<const LocalItemsInfoProvider> local_items_info_provider, ContextMenuBehaviorOptions options) {
  // A shared pointer must own the object from the start: weak_from_this in park would otherwise
  // give an empty pointer, and shared_from_this would throw when a retry starts.
  return std::shared_ptr<ContextMenuBehavior>(
      new ContextMenuBehavior(std::move(local_items_info_provider), std::move(options)));
}

ContextMenuBehavior::ContextMenuBehavior(std::shared_ptr<const LocalItemsInfoProvider> provider,
                                         ContextMenuBehaviorOptions options)
    : OpenOnQuarn(std::move(provider), "context_menu_behavior"), options_(std::move(options)) {
  // Checked once here because park later dereferences the session without a test.
  if (!options_.session) throw std::invalid_argument("ContextMenuBehavior needs the session");
  // Reads options_, not the parameter, which has already been moved from.
  api_ = std::make_unique<QuarnServerAPI>([] {}, [](const std::string&) {}, false,
                                          QuarnServerAPIOptions{.session = options_.session, .network = options_.network});
}

ContextMenuBehavior::~ContextMenuBehavior() {
  std::lock_guard lock(parked_mutex_);
  unsubscribe_locked();
}

// Runs the step and wraps its result in an optional. None means the request was parked or its
// failure already posted, so callers just return and report nothing themselves. The item is looked
// up on every run, so a retry works with its state at that time. Exceptions other than the two
// types caught here pass through to the caller.
template <typename Step>
auto ContextMenuBehavior::execute_user_request(std::string_view action, const std::string& sys_path, Step step)
    -> std::optional<decltype(step(std::declval<const LocalItemInfo&>()))> {
  const LocalItemInfo info = get_item_info_for_local_sys_path(sys_path);
  try {
    return step(info);
  } catch (const ContextMenuRetry&) {
    park(action, sys_path);
  } catch (const ContextMenuFailure& failure) {
    QLOG_ERROR("{} failed: {} for path {}", action, failure.message, sys_path);
    post_failure_notification(action, sys_path, failure.reason);
  }
  return std::nullopt;
}

// Serves both link actions; the action name is passed in so that a parked request resumes as the
// one the user chose, copy or email.
std::optional<std::string> ContextMenuBehavior::shared_link(std::string_view action, const std::string& sys_path) {
  return execute_user_request(action, sys_path, [this](const LocalItemInfo& info) {
    check_item(info);
    const std::string& id = *info.opposite_fs_id;
    const bool file = *info.item_type == ItemType::FILE;
    const QuarnResult current = file ? api_->get_file_info(id, {"shared_link"}) : api_->get_folder_info(id, false, {"shared_link"});
    check_result(current);
    std::optional<std::string> url = link_url(current);
    // An existing link is reused, and one is created only when the item has none. A refused token
    // at either call parks the whole action, and the retry looks for an existing link again.
    if (url) {
      QLOG_DEBUG("Found an existing shared link {}", *url);
    } else {
      const QuarnResult created = file ? api_->create_shared_link_on_file(id) : api_->create_shared_link_on_folder(id);
      check_result(created);
      url = link_url(created);
    }
    // Reached without a url only when the create call succeeded but its answer held no usable
    // link.
    if (!url) throw ContextMenuFailure{"No shared link url in API response", Reason::INVALID_API_RESPONSE};
    return *url;
  });
}

void ContextMenuBehavior::copy_quarn_link(const std::string& sys_path) {
  const auto url = shared_link(ContextMenuAction::copy_quarn_link, sys_path);
  if (!url) return;
  std::string_view reason = Reason::SUCCESS;
  try {
    clipboard_copy(*url);
  } catch (const ClipboardCopyException& error) {
    QLOG_WARNING("Clipboard error during copy link {}", error.what());
    // The link exists at this point, but the user cannot paste it, so the same completion
    // notification goes out with a failure reason.
    reason = Reason::UNKNOWN;
  }
  NotificationCenter::get_shared_instance().notify(
      ShareQuarnLinkCompletedNotification(base_name_of(sys_path), std::string(reason)));
}

void ContextMenuBehavior::email_shared_link(const std::string& sys_path) {
  const auto url = shared_link(ContextMenuAction::email_shared_link, sys_path);
  if (!url) return;
  const Configuration& configuration = Configuration::get_shared_instance();
  // Translated as templates, then filled: the catalogue knows the templates, not the filled texts.
  const std::string body =
      fmt::format(fmt::runtime(L("{}\n\nSent using {}")), *url, configuration.get_string("client.app_name"));
  const std::string subject = fmt::format(fmt::runtime(L("I've shared '{}' with you on {}")), base_name_of(sys_path),
                                          configuration.get_string("client.company"));
  // Subject and body are encoded separately, before they are joined: a file named "a&b" becomes
  // "a%26b", where a bare "&" would end the subject field.
  open_url_in_browser(fmt::format("mailto:?to=&subject={}&body={}", mail_encode(subject), mail_encode(body)));
}

void ContextMenuBehavior::unsync_folder(const std::string& sys_path) {
  const auto done = execute_user_request(ContextMenuAction::unsync_folder, sys_path, [this](const LocalItemInfo& info) {
    check_item(info);
    check_result(api_->unsync_folder(*info.opposite_fs_id));
    // The value itself carries nothing; it makes the returned optional non-empty, which marks
    // success.
    return true;
  });
  if (!done) return;
  NotificationCenter::get_shared_instance().notify(RemoveFolderNotification(base_name_of(sys_path), true, {}, true));
}

// Locking and unlocking differ only in the action name, the flag sent to the server and the flag
// in the notification. The name has to match the flag, because a retry goes through run, which
// knows only the name.
void ContextMenuBehavior::change_lock(const std::string& sys_path, bool lock) {
  const std::string_view action = lock ? ContextMenuAction::lock_file : ContextMenuAction::unlock_file;
  const auto done = execute_user_request(action, sys_path, [this, lock](const LocalItemInfo& info) {
    check_item(info);
    check_result(api_->lock_file(*info.opposite_fs_id, lock));
    return true;
  });
  if (!done) return;
  NotificationCenter::get_shared_instance().notify(LockUnlockNotification(base_name_of(sys_path), lock));
}

void ContextMenuBehavior::lock_file(const std::string& sys_path) { change_lock(sys_path, true); }
void ContextMenuBehavior::unlock_file(const std::string& sys_path) { change_lock(sys_path, false); }

// Maps an action name to its method, and is also the way parked requests are started again. The
// names that reach park come from the action methods here, and each has a branch below; an unknown
// name throws.
void ContextMenuBehavior::run(std::string_view action, const std::string& sys_path) {
  if (action == ContextMenuAction::copy_quarn_link) return copy_quarn_link(sys_path);
  if (action == ContextMenuAction::email_shared_link) return email_shared_link(sys_path);
  if (action == ContextMenuAction::unsync_folder) return unsync_folder(sys_path);
  if (action == ContextMenuAction::lock_file) return lock_file(sys_path);
  if (action == ContextMenuAction::unlock_file) return unlock_file(sys_path);
  throw std::invalid_argument(fmt::format("Unknown context menu action {}", action));
}

std::size_t ContextMenuBehavior::parked_requests() const {
  std::lock_guard lock(parked_mutex_);
  return parked_.size();
}

// Uses the same notification class as the action's success, with the reason added, so a subscriber
// gets both outcomes through one topic. An empty path gives no item name to show, so nothing is
// posted.
void ContextMenuBehavior::post_failure_notification(std::string_view action, const std::string& sys_path,
                                                    std::string_view reason) const {
  if (sys_path.empty()) return;
  QLOG_DEBUG("Posting the failure of {} for {}: {}", action, sys_path, reason);
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  const std::string name = base_name_of(sys_path);
  if (action == ContextMenuAction::unsync_folder) {
    center.notify(RemoveFolderNotification(name, true, std::string(reason), true));
  } else if (action == ContextMenuAction::copy_quarn_link || action == ContextMenuAction::email_shared_link) {
    center.notify(ShareQuarnLinkCompletedNotification(name, std::string(reason)));
  } else if (action == ContextMenuAction::lock_file || action == ContextMenuAction::unlock_file) {
    center.notify(LockUnlockNotification(name, action == ContextMenuAction::lock_file, std::string(reason)));
  } else {
    QLOG_ERROR("When processing right click action failure got incorrect notification type.");
  }
}

// Queues the request and announces the refused token. The order matters: the request is stored and
// the subscriptions are in place before AUTH_FAILED is posted, so a quick renewal cannot be
// missed. The mutex is released before posting because a status change that follows leads to
// take_parked_requests, which needs the same mutex.
void ContextMenuBehavior::park(std::string_view action, const std::string& sys_path) {
  QLOG_DEBUG("API request hit auth failure. Attempting to refresh auth and retry...");
  {
    std::lock_guard lock(parked_mutex_);
    // The path is copied but the action is stored as a view, so it must refer to text that
    // outlives the queue, as the ContextMenuAction constants passed by the action methods do.
    parked_.emplace_back(action, sys_path);
    // One pair of subscriptions serves however many requests are parked.
    if (!subscribed_) {
      NotificationCenter& center = NotificationCenter::get_shared_instance();
      // The handlers hold a weak pointer so that a subscription does not keep the object alive; a
      // delivery after its end does nothing.
      const std::weak_ptr<ContextMenuBehavior> weak = weak_from_this();
      authentication_subscription_ = center.subscribe<AuthenticationStatusChangedNotification>(
          kSubscriber, [weak](const AuthenticationStatusChangedNotification& n) {
            if (auto self = weak.lock()) self->on_authentication_status(n.status());
          });
      communication_subscription_ = center.subscribe<CommunicationStatusChangedNotification>(
          kSubscriber, [weak](const CommunicationStatusChangedNotification& n) {
            if (auto self = weak.lock()) self->on_communication_status(n.status());
          });
      subscribed_ = true;
    }
  }
  NotificationCenter::get_shared_instance().notify(
      AuthenticationStatusChangedNotification("", AuthenticationStatus::AUTH_FAILED, options_.session->access_token()));
}

// The caller must hold parked_mutex_, which guards subscribed_ and both subscription handles.
// Calling it again without a new subscription does nothing, so the destructor can call it at any
// time.
void ContextMenuBehavior::unsubscribe_locked() {
  if (!subscribed_) return;
  NotificationCenter& center = NotificationCenter::get_shared_instance();
  center.unsubscribe(kSubscriber, authentication_subscription_);
  center.unsubscribe(kSubscriber, communication_subscription_);
  subscribed_ = false;
}

// Empties the queue and unsubscribes under one lock. A request parked at the same moment is
// therefore either in the returned list or subscribes afresh; it cannot be left queued with nobody
// listening. Each request is handed to one caller, even if both status handlers run at once.
std::deque<std::pair<std::string_view, std::string>> ContextMenuBehavior::take_parked_requests() {
  std::lock_guard lock(parked_mutex_);
  unsubscribe_locked();
  return std::exchange(parked_, {});
}

void ContextMenuBehavior::on_authentication_status(std::string_view status) {
  // Other statuses leave the queue alone, including the AUTH_FAILED that park itself posts.
  if (status != AuthenticationStatus::AUTH_READY) return;
  auto requests = take_parked_requests();
  if (requests.empty()) return;
  // Off the delivery: the actions make network calls and post notifications of their own.
  SyncThread worker(
      [self = shared_from_this(), requests = std::move(requests)] {
        // Requests run in the order they were parked, and the captured self keeps the object alive
        // until the last one ends. One that is refused again goes into the emptied queue and waits
        // for the next renewal.
        for (const auto& [action, sys_path] : requests) self->run(action, sys_path);
      },
      "ContextMenu-retry");
  worker.start();
}

void ContextMenuBehavior::on_communication_status(std::string_view status) {
  if (status != CommunicationStatus::OFFLINE) return;
  auto requests = take_parked_requests();
  // Going offline ends the wait: each request is reported as a network failure and is not run
  // again when the connection returns. The list is already out of the queue, so the mutex is not
  // held while posting.
  for (const auto& [action, sys_path] : requests) {
    post_failure_notification(action, sys_path, Reason::NETWORK_COMMUNICATION_ERROR);
  }
}

}  // namespace quarn::ui
