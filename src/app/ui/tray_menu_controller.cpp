/*
 * Creates one native item for each model item, then keeps those items in step with the application
 * status. A status notification or a direct call reaches refresh, which posts a task to the UI
 * thread; there the current state is chosen and apply writes it onto the native items. Clicks
 * travel the other way: a handler looks up the action that apply stored last for its item and runs
 * it. Tasks and top-level click handlers share the item maps through a State object that they hold
 * weakly.
 */
#include "app/ui/tray_menu_controller.h"

#include <map>

#include "app/ui/ui_entry.h"
#include "desktop_utils/errors.h"
#include "log/log.h"
#include "util/sync_app_status_notification.h"

namespace quarn::ui {

// Kept apart from the controller so that posted tasks and click handlers can test through a weak
// pointer whether it still exists. The native item pointers do not own their items.
struct TrayMenuController::State {
  std::unique_ptr<TrayMenuStates> states;
  // UI thread only: the native item of each identifier, and the action registered for each item.
  std::map<std::string, NativeMenuItem*> native_items;
  std::map<const NativeMenuItem*, StandardMenuItem::Action> actions;
};

TrayMenuController::TrayMenuController(ITrayMenuControllerDelegate& delegate,
                                       ITrayMenuControllerDataSource& data_source, ITrayMenuHost& host,
                                       bool drive_mode)
    : data_source_(data_source), host_(host), state_(std::make_shared<State>()) {
  state_->states = std::make_unique<TrayMenuStates>(data_source, delegate, drive_mode);
  NativeMenu& native_menu = host.create_native_tray_menu();
  // A temporary list that supplies order, identifiers, texts and first actions; the native items
  // keep copies of what they need from it.
  const auto fresh = make_tray_menu_state(delegate);
  std::weak_ptr<State> weak = state_;
  for (const auto& entry : fresh->items()) {
    if (dynamic_cast<const SeparatorMenuItem*>(entry.get()) != nullptr) {
      NativeMenuItem& native = native_menu.add_separator(entry->identifier());
      native.set_visible(!entry->hidden());
      state_->native_items[entry->identifier()] = &native;
      continue;
    }
    const auto& standard = static_cast<const StandardMenuItem&>(*entry);
    NativeMenuItem& native = native_menu.add_item(standard.identifier(), standard.title());
    native.set_visible(!standard.hidden());
    native.set_enabled(standard.enabled());
    if (standard.submenu()) {
      for (const auto& sub : standard.submenu()->items()) {
        const auto* sub_item = dynamic_cast<const StandardMenuItem*>(sub.get());
        if (sub_item == nullptr) {
          native.drop_down_items().add_separator(sub->identifier());
          continue;
        }
        NativeMenuItem& native_sub = native.drop_down_items().add_item(sub_item->identifier(), sub_item->title());
        // Submenu handlers carry their action by value and have no entry in the actions map, which
        // is why apply leaves submenus alone.
        native_sub.on_click(ui_entry("TrayMenuController.handle_click",
                                     [action = sub_item->action(), title = sub_item->title()] {
                                       QLOG_INFO("User action: \"{}\" tray menu item clicked", title);
                                       if (action) action();
                                     }));
      }
    } else {
      // The item's address identifies it in the actions map and in its handler, so a native item
      // must not move while the controller lives.
      const NativeMenuItem* key = &native;
      state_->actions[key] = standard.action();
      native.on_click(ui_entry("TrayMenuController.handle_click", [weak, key] {
        const auto state = weak.lock();
        if (!state) return;
        QLOG_INFO("User action: \"{}\" tray menu item clicked", key->text());
        const auto action = state->actions.find(key);
        if (action == state->actions.end()) {
          QLOG_ERROR("Received handle click for unknown sender {}", key->object_name());
          return;
        }
        // A copy: the action may refresh the menu, which registers the item's action anew.
        const StandardMenuItem::Action run = action->second;
        // Information lines such as the version are built without an action, so the function can
        // be empty.
        if (run) run();
      }));
    }
    state_->native_items[standard.identifier()] = &native;
  }
  {
    // Held across the subscription and its assignment: a notification delivered on another thread
    // in between waits at the handler's lock until subscription_ is set.
    std::lock_guard lock(mutex_);
    subscription_ = NotificationCenter::get_shared_instance().subscribe<SyncAppStatusNotification>(
        "TrayMenuController", [this](const SyncAppStatusNotification& notification) {
          {
            // The inner scope releases the mutex before refresh(), which locks the same
            // non-recursive mutex.
            std::lock_guard guard(mutex_);
            if (notification.current_status() == last_status_) return;
          }
          refresh();
        });
  }
  // The native items were created hidden, so the menu stays empty until this first posted copy has
  // run.
  refresh();
}

TrayMenuController::~TrayMenuController() {
  std::optional<Subscription> subscription;
  {
    std::lock_guard lock(mutex_);
    // The subscription is taken out under the lock and cancelled after its release, because the
    // notification handler needs the same mutex.
    subscription.swap(subscription_);
  }
  if (subscription) NotificationCenter::get_shared_instance().unsubscribe("TrayMenuController", *subscription);
}

void TrayMenuController::refresh() {
  {
    std::lock_guard lock(mutex_);
    // Recorded only to filter repeated notifications; the posted task reads the status again for
    // itself.
    last_status_ = data_source_.current_sync_app_status();
  }
  // The state is chosen when the copy runs on the UI thread, not now: a refresh from another thread
  // (the progress timer's last one) that runs after a later one must not bring back an older state.
  std::weak_ptr<State> weak = state_;
  ITrayMenuHost* host = &host_;
  ITrayMenuControllerDataSource* source = &data_source_;
  host_.dispatcher().post(
      [weak, host, source] {
        const auto state = weak.lock();
        // The state is tested first because the host pointer is guaranteed to be valid only while
        // the controller exists. The lock result also keeps the maps alive until the copy is done.
        if (!state || !host->is_host_available()) return;
        apply(*state, state->states->menu_state_for(source->current_sync_app_status()));
      },
      "TrayMenuController.refresh");
}

void TrayMenuController::apply(State& state, const Menu& menu_state) {
  for (const auto& item : menu_state.items()) {
    const auto native = state.native_items.find(item->identifier());
    if (native == state.native_items.end()) continue;
    if (dynamic_cast<const SeparatorMenuItem*>(item.get()) != nullptr) {
      native->second->set_visible(!item->hidden());
      continue;
    }
    const auto* standard = dynamic_cast<const StandardMenuItem*>(item.get());
    if (standard == nullptr) throw TypeError("A tray menu item is a standard item or a separator");
    native->second->set_visible(!standard->hidden());
    native->second->set_text(standard->title());
    native->second->set_enabled(standard->enabled());
    // Replaces the action used by the next click: on entering PAUSED, the entry of the PAUSE item
    // changes from pausing to resuming. An item with a submenu has no click handler, so it needs
    // no entry.
    if (!standard->submenu()) state.actions[native->second] = standard->action();
  }
}

}  // namespace quarn::ui
