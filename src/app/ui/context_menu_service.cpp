/*
 * Turns a selection in the file manager into a menu, and a click into an action on a worker. The
 * selection first becomes an Answer, worked out from the item status tracker or the items info
 * provider; build_menu then makes the menu under the status lock, with the stopped flag that
 * status notifications set. A click repeats both steps before its worker starts. The socket
 * service checks the JSON of requests, calls these methods and owns the host.
 */
#include "app/ui/context_menu_service.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/quarn_oauth2_session.h"
#include "app/ui/shell_socket_host.h"
#include "conf/configuration.h"
#include "conf/environment.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/log/log.h"
#include "os/runtime_dir.h"
#include "platform/item_lookups.h"
#include "sync/core/icon_overlay.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/sync_thread.h"
#include "sync/core/syncability_rules.h"
#include "util/localization_utils.h"
#include "util/sync_app_status_notification.h"
#include "util/sync_root.h"

namespace quarn::ui {

namespace {

using Id = ContextMenuItemIdentifiers;
constexpr std::string_view kSubscriber = "ContextMenuService";

std::shared_ptr<StandardMenuItem> item(std::string title, std::string_view identifier, bool enabled = true) {
  return std::make_shared<StandardMenuItem>(std::move(title), std::string(identifier),
                                            StandardMenuItem::Options{.enabled = enabled});
}

// Puts the items inside the entry with the identifier QUARN_SUBMENU, not at the top level.
// perform_sync_action looks for that entry first and searches only its submenu, so the frame and
// that lookup must change together.
std::shared_ptr<Menu> wrap(std::vector<std::shared_ptr<MenuItem>> items) {
  const std::string app_name = Configuration::get_shared_instance().get_string("client.app_name");
  auto submenu = std::make_shared<Menu>(std::move(items));
  return std::make_shared<Menu>(std::vector<std::shared_ptr<MenuItem>>{
      std::make_shared<SeparatorMenuItem>(std::string(Id::TOP_SEPARATOR)),
      std::make_shared<StandardMenuItem>(app_name, std::string(Id::QUARN_SUBMENU),
                                         StandardMenuItem::Options{.submenu = std::move(submenu)}),
      std::make_shared<SeparatorMenuItem>(std::string(Id::BOTTOM_SEPARATOR))});
}

// The actions of the identifiers that have one.
std::optional<std::string_view> action_of(std::string_view identifier) {
  if (identifier == Id::COPY_SHARED_LINK) return ContextMenuAction::copy_quarn_link;
  if (identifier == Id::EMAIL_SHARED_LINK) return ContextMenuAction::email_shared_link;
  if (identifier == Id::UNSYNC) return ContextMenuAction::unsync_folder;
  if (identifier == Id::LOCK) return ContextMenuAction::lock_file;
  if (identifier == Id::UNLOCK) return ContextMenuAction::unlock_file;
  // Not a ContextMenuAction value, so run() is not used for it: perform_sync_action compares
  // against this same literal and calls view_on_quarn() directly. The two spellings must match.
  if (identifier == Id::VIEW_ON_QUARN) return "view_on_quarn";
  return std::nullopt;
}

bool qualifies(const std::vector<std::string>& selected_paths) {
  if (selected_paths.size() != 1) return false;
  std::string root;
  try {
    root = get_sync_root_sys_path();
  } catch (const std::exception&) {
    return false;  // no sync folder yet
  }
  return is_child_under_parent(std::filesystem::path(selected_paths.front()), std::filesystem::path(root));
}

// A status not listed here counts as running, so a new stopping status must be added or Unsync and
// the lock items stay enabled during it.
bool status_stops_sync(std::string_view status) {
  return status == SyncAppStatusValue::LOGGED_OUT || status == SyncAppStatusValue::ERROR ||
         status == SyncAppStatusValue::OFFLINE || status == SyncAppStatusValue::PAUSED ||
         status == SyncAppStatusValue::SETUP;
}

// The session is a process-wide singleton, so the deleter does nothing: the shared_ptr only fits
// the interface and does not keep the session alive.
std::shared_ptr<const AccessTokenSource> process_session() {
  return std::shared_ptr<const AccessTokenSource>(&QuarnOAuth2Session::get_shared_instance(),
                                                  [](const AccessTokenSource*) {});
}

}  // namespace

// What a selection gets, decided without the status lock.
struct ContextMenuService::Answer {
  // none is the default, so a plain `return {}` in answer_for means no menu.
  enum class Kind { none, ignored, problem, links } kind = Kind::none;
  // The state-changing item of a links menu, if any.
  std::shared_ptr<StandardMenuItem> state_item;
};

nlohmann::json menu_to_json(const Menu& menu) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& entry : menu.items()) {
    nlohmann::json j = {{"identifier", entry->identifier()}, {"title", entry->title()}};
    // Whatever is not a StandardMenuItem goes out as a separator. Submenus are converted by
    // recursion: a links menu becomes three entries, the middle one with three or four children.
    if (const auto* standard = dynamic_cast<const StandardMenuItem*>(entry.get())) {
      j["type"] = "item";
      j["enabled"] = standard->enabled();
      j["tooltip"] = standard->tooltip().value_or("");
      if (standard->submenu()) j["children"] = menu_to_json(*standard->submenu());
    } else {
      j["type"] = "separator";
    }
    items.push_back(std::move(j));
  }
  return items;
}

// The order of the initialisers matters. The base reads its function from the parameter before the
// parameter is moved from, and overlays_ reads from the member dependencies_, which is declared
// ahead of it and so already filled.
ContextMenuService::ContextMenuService(ShellServiceDependencies dependencies,
                                       std::shared_ptr<ContextMenuBehavior> behavior)
    : FrameworkDependentService(dependencies.get_sync_framework_initialized),
      dependencies_(std::move(dependencies)),
      behavior_(std::move(behavior)),
      overlays_(*this, dependencies_.get_icon_overlay_provider) {
  if (!dependencies_.get_item_status_tracker) {
    // Asks anew on each call, because the service is built before a user signs in and the shared
    // tracker may not exist yet; until then the answer is null.
    dependencies_.get_item_status_tracker = []() -> const ItemStatusTracker* {
      return ItemStatusTracker::is_inited() ? &ItemStatusTracker::get_shared_instance() : nullptr;
    };
  }
  if (!behavior_) {
    behavior_ = ContextMenuBehavior::create(dependencies_.local_items_info_provider, {.session = process_session()});
  }
  const Configuration& configuration = Configuration::get_shared_instance();
  copy_link_ = item(L("Copy Link"), Id::COPY_SHARED_LINK);
  email_link_ = item(L("Email Link"), Id::EMAIL_SHARED_LINK);
  view_on_ = item(fmt::format(fmt::runtime(L("View on {}")), configuration.get_string("client.company_website")),
                  Id::VIEW_ON_QUARN);
  unsync_ = item(L("Unsync"), Id::UNSYNC);
  lock_ = item(L("Lock File"), Id::LOCK);
  unlock_ = item(L("Unlock File"), Id::UNLOCK);
  ignored_menu_ = wrap({item(L("Cannot Sync \u2014 Ignored Item"), Id::IGNORED_FILE_MESSAGE, false)});
  problem_menu_ = wrap({item(L("Cannot Sync \u2014 Problem Item"), Id::PROBLEM_FILE_MESSAGE, false)});
  status_subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
      kSubscriber, [this](const SyncAppStatusNotification& notification) {
        std::lock_guard lock(status_mutex_);
        sync_stopped_ = status_stops_sync(notification.current_status());
      });
}

ContextMenuService::~ContextMenuService() {
  NotificationCenter::get_shared_instance().unsubscribe(kSubscriber, status_subscription_);
}

bool ContextMenuService::sync_stopped() const {
  std::lock_guard lock(status_mutex_);
  return sync_stopped_;
}

const ItemStatusTracker* ContextMenuService::item_status_tracker() {
  std::lock_guard lock(cache_mutex_);
  // Null is not kept, so a call made before the tracker exists does not stop a later one from
  // finding it. Once one is found, the getter is not called again.
  if (!item_status_tracker_) item_status_tracker_ = dependencies_.get_item_status_tracker();
  return item_status_tracker_;
}

// With app.enable_item_status_tracker set the tracker decides; otherwise the provider does. Each
// refusal returns the default Answer, which build_menu turns into a null menu.
ContextMenuService::Answer ContextMenuService::answer_for(const std::vector<std::string>& selected_paths) {
  if (!qualifies(selected_paths)) {
    QLOG_DEBUG("Not showing context menu for {}", fmt::join(selected_paths, ", "));
    return {};
  }
  const std::string& path = selected_paths.front();
  if (Configuration::get_shared_instance().get_bool("app.enable_item_status_tracker")) {
    const ItemStatusTracker* tracker = sync_framework_initialized() ? item_status_tracker() : nullptr;
    if (!tracker) {
      QLOG_INFO("Not showing context menu until icon overlay provider is started");
      return {};
    }
    const std::optional<LocalNativeID> native_id = get_safe_native_id(path);
    if (!native_id) {
      QLOG_INFO("Not showing context menu. Unable to get native_id: {}", path);
      return {};
    }
    if (is_acceptable_unexpandable_directory(path)) return {.kind = Answer::Kind::ignored};
    const ItemStatusesInfoForNativeId status = tracker->get_all_local_status_info(*native_id);
    // Ignored is tested ahead of problem, so an item that has both gets the ignored menu.
    if (!status.ignored.empty()) return {.kind = Answer::Kind::ignored};
    if (!status.problem.empty()) return {.kind = Answer::Kind::problem};
    // No state_item here, so build_menu offers just the three link entries, for folders and files
    // alike.
    if (Environment::is_quarn_desktop()) return {.kind = Answer::Kind::links};
    if (native_id->native_item_type == NativeItemType::FOLDER) return {Answer::Kind::links, unsync_};
    return {Answer::Kind::links, status.lock_state ? unlock_ : lock_};
  }
  const auto& provider = dependencies_.local_items_info_provider;
  if (!provider || !provider->get_controller()) {
    QLOG_DEBUG("Not showing context menu until sync framework is started");
    return {};
  }
  QLOG_DEBUG("Getting context menu for item: {}", path);
  const LocalItemInfo info = provider->item_info_for_local_sys_path(path);
  if (info.sync_status == ItemSyncStatus::IGNORED) return {.kind = Answer::Kind::ignored};
  if (info.sync_status == ItemSyncStatus::PROBLEM) return {.kind = Answer::Kind::problem};
  if (info.item_type == ItemType::FOLDER) return {Answer::Kind::links, unsync_};
  // Whoever holds the lock, the file gets Unlock File; only LockOwner::NONE gets Lock File.
  return {Answer::Kind::links, info.lock_owner == LockOwner::NONE ? lock_ : unlock_};
}

// Called with the status lock held. The shared items are never changed: the state-changing item
// is a copy that belongs to this menu alone.
std::shared_ptr<Menu> ContextMenuService::build_menu(const Answer& answer) const {
  switch (answer.kind) {
    case Answer::Kind::none: return nullptr;
    case Answer::Kind::ignored: return ignored_menu_;
    case Answer::Kind::problem: return problem_menu_;
    case Answer::Kind::links: break;
  }
  std::vector<std::shared_ptr<MenuItem>> items{copy_link_, email_link_, view_on_};
  if (answer.state_item) {
    auto state_item = answer.state_item->copy();
    // The flag is read here rather than in answer_for, so that the enabled state and the tooltip
    // come from the same status: while PAUSED the item is disabled and its tooltip is
    // kSyncStoppedTooltip, translated.
    state_item->set_enabled(!sync_stopped_);
    state_item->set_tooltip(sync_stopped_ ? L(kSyncStoppedTooltip) : L(""));
    items.push_back(std::move(state_item));
  }
  return wrap(std::move(items));
}

std::shared_ptr<Menu> ContextMenuService::get_menu_for_selected_items(const std::vector<std::string>& selected_paths) {
  // Comes before the lock on purpose: status_mutex_ is a leaf, so the tracker and the provider
  // must not be called while it is held.
  const Answer answer = answer_for(selected_paths);
  std::lock_guard lock(status_mutex_);
  return build_menu(answer);
}

nlohmann::json ContextMenuService::get_menu_json_for_selected_items(const std::vector<std::string>& selected_paths) {
  const Answer answer = answer_for(selected_paths);
  std::lock_guard lock(status_mutex_);
  const auto menu = build_menu(answer);
  return menu ? menu_to_json(*menu) : nlohmann::json();
}

bool ContextMenuService::perform_sync_action(const std::vector<std::string>& selected_paths,
                                             std::string_view action_id) {
  QLOG_INFO("context menu item clicked on: {} for action id: {}", fmt::join(selected_paths, ", "), action_id);
  // Builds the menu afresh instead of relying on the one the user saw. If the file was locked
  // after Lock File was shown, the new menu holds UNLOCK, the search for LOCK finds nothing and
  // the click returns false.
  const auto menu = get_menu_for_selected_items(selected_paths);
  if (!menu) return false;
  const auto top = std::dynamic_pointer_cast<StandardMenuItem>(menu->find(Id::QUARN_SUBMENU));
  const auto chosen =
      top && top->submenu() ? std::dynamic_pointer_cast<StandardMenuItem>(top->submenu()->find(action_id)) : nullptr;
  const std::optional<std::string_view> action = action_of(action_id);
  if (!chosen || !chosen->enabled() || !action) {
    QLOG_WARNING("Refused context menu action {} for {}: the menu holds no such enabled item", action_id,
                 fmt::join(selected_paths, ", "));
    return false;
  }
  // A menu exists only for a selection of exactly one path, so front() is valid here.
  const std::string path = selected_paths.front();
  // The worker may outlive this call, so the lambda holds a share of the behavior and a copy of
  // the path. `action` views the fixed text from action_of, not action_id, whose storage belongs
  // to the caller.
  SyncThread worker(
      [behavior = behavior_, action = *action, path] {
        if (action == "view_on_quarn") {
          behavior->view_on_quarn(path);
        } else {
          behavior->run(action, path);
        }
      },
      fmt::format("ContextMenu-{}", action_id));
  worker.start();
  return true;
}

int ContextMenuService::get_icon_overlay_for_item(const std::string& sys_path) {
  return overlays_.overlay_for_sys_path(sys_path);
}

// ---- the socket host

std::vector<std::string> request_paths(const nlohmann::json& request, std::string_view key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_array()) {
    throw ShellRequestError(fmt::format("\"{}\" must be a list of paths", key));
  }
  std::vector<std::string> paths;
  for (const auto& path : *found) {
    // One entry of another type rejects the whole request instead of being skipped, since a
    // shortened list could look like a valid selection of one path.
    if (!path.is_string()) throw ShellRequestError(fmt::format("\"{}\" must be a list of paths", key));
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

std::string request_text(const nlohmann::json& request, std::string_view key) {
  const auto found = request.find(key);
  if (found == request.end() || !found->is_string()) throw ShellRequestError(fmt::format("\"{}\" must be a text", key));
  return found->get<std::string>();
}

SocketContextMenuService::SocketContextMenuService(ShellServiceDependencies dependencies,
                                                   std::shared_ptr<ContextMenuBehavior> behavior,
                                                   SocketServiceOptions options)
    : ContextMenuService(std::move(dependencies), std::move(behavior)), options_(std::move(options)) {}

SocketContextMenuService::~SocketContextMenuService() {
  // The host's callback captures this and uses the base class's members, so the host goes here,
  // before the base is destroyed. The callback does not take host_mutex_, so holding it cannot
  // block a request.
  std::lock_guard lock(host_mutex_);
  host_.reset();
}

std::filesystem::path SocketContextMenuService::socket_path() const {
  return options_.socket_path ? *options_.socket_path : os::user_runtime_dir() / kSocketName;
}

bool SocketContextMenuService::is_hosting() const {
  std::lock_guard lock(host_mutex_);
  return host_ != nullptr;
}

void SocketContextMenuService::start_service() {
  QLOG_DEBUG("starting shell menu service");
  // The host is not made before the sync framework is initialised; create_and_host may thus run
  // after this call has returned.
  perform_action_when_sync_framework_is_initialized([this] { create_and_host(); });
}

void SocketContextMenuService::create_and_host() {
  std::lock_guard lock(host_mutex_);
  if (host_) return;
  try {
    auto host = std::make_unique<ShellSocketHost>(
        ShellSocketHostOptions{.socket_path = socket_path(),
                               .thread_name = "ContextMenuService",
                               .health_check_interval = options_.health_check_interval},
        [this](const nlohmann::json& request) { return handle(request); });
    // host_ is set only after open() succeeds. If it throws, the local pointer destroys the host,
    // is_hosting stays false and a later start can try again.
    host->open();
    host_ = std::move(host);
    host_created_ = true;
  } catch (const std::exception& error) {
    // Without the socket the file manager only misses our entries; everything else goes on.
    QLOG_ERROR("Failed to create or open the context menu service; running without it: {}", error.what());
  }
}

void SocketContextMenuService::stop_service() {
  QLOG_DEBUG("stopping shell menu service");
  std::lock_guard lock(host_mutex_);
  if (host_) {
    host_->close();
    host_.reset();
    host_created_ = false;
  } else if (host_created_) {
    QLOG_ERROR("Cannot close ServiceHost for ContextMenuService since the ServiceHost is not initialized correctly");
  } else {
    QLOG_INFO(
        "Cannot close ServiceHost for ContextMenuService since it has not been created yet. This is expected during "
        "synchronous autoupdate");
  }
}

nlohmann::json SocketContextMenuService::handle(const nlohmann::json& request) {
  const std::string method = request["method"].get<std::string>();
  if (method == "get_menu") {
    const std::vector<std::string> paths = request_paths(request);
    QLOG_INFO("context menu opened on {}", fmt::join(paths, ", "));
    // The nested braces make a JSON object with one key; a selection without a menu is still
    // answered, with null as the value.
    return {{"menu", get_menu_json_for_selected_items(paths)}};
  }
  if (method == "perform") {
    const std::vector<std::string> paths = request_paths(request);
    // A missing identifier throws while the arguments are evaluated, before perform_sync_action
    // runs, so nothing is started.
    return {{"performed", perform_sync_action(paths, request_text(request, "identifier"))}};
  }
  throw ShellRequestError(fmt::format("unknown method \"{}\"", method));
}

}  // namespace quarn::ui
