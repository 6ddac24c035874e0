/*
 * Builds the menu states of the tray menu and picks one for an application status. Each state
 * starts as the full, hidden item list of make_tray_menu_state and is then shaped by unhiding some
 * identifiers and replacing some titles, hidden flags or actions. Text that can change while a
 * status lasts is stored as a function over the data source, so a state built once still gives
 * current text when it is read. The constructor builds the mirror states and the two drive states
 * whatever the mode is, and menu_state_for chooses between them at lookup.
 */
#include "app/ui/tray_menu.h"

#include <fmt/format.h>

#include <cmath>

#include "app/ui/time_remaining.h"
#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "util/localization_utils.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {

namespace {

using Ids = TrayMenuStateIdentifiers;

std::string setting(std::string_view key) { return Configuration::get_shared_instance().get_string(key); }

// The template is translated with its braces still in it and the value is filled in afterwards, so
// a translation has to keep the {} placeholder. The format string is known only at run time, hence
// fmt::runtime.
std::string filled(std::string_view templ, const std::string& value) {
  return fmt::format(fmt::runtime(L(templ)), value);
}

// Overwrites the hidden flag of the options, so an item made here starts hidden whatever the
// caller passes; show or set_hidden makes it visible later.
std::shared_ptr<StandardMenuItem> item(MenuItem::Title title, std::string_view identifier,
                                       StandardMenuItem::Options options = {}) {
  options.hidden = true;
  return std::make_shared<StandardMenuItem>(std::move(title), std::string(identifier), std::move(options));
}

std::shared_ptr<SeparatorMenuItem> separator(std::string_view identifier) {
  return std::make_shared<SeparatorMenuItem>(std::string(identifier), true);
}

// The identifier must exist in the menu and belong to a standard item: the lookup result is
// dereferenced and cast without a check.
StandardMenuItem& standard(const Menu& menu, std::string_view identifier) {
  return static_cast<StandardMenuItem&>(*menu.find(identifier));
}

// Shows the items of `identifiers`; the others stay hidden.
void show(const Menu& menu, std::initializer_list<std::string_view> identifiers) {
  // This can unhide but not hide, so calls on one menu add up; syncing_state relies on that when
  // it calls show twice.
  for (const std::string_view identifier : identifiers) menu.find(identifier)->set_hidden(false);
}

// The error line: "Error Syncing {} File..." or "...Files..." (the drive mode: "Error updating"),
// hidden while there is no problem file.
void set_alert(const Menu& menu, ITrayMenuControllerDataSource& data_source, std::string_view singular,
               std::string_view plural) {
  MenuItem& alert = *menu.find(Ids::ALERT);
  // The lambda captures the data source object itself, not this function's parameter, so it stays
  // valid after the return for as long as the data source lives. Both templates are handed over
  // with their braces, because the count is known only when the title is read.
  alert.set_title(DynamicTitle(std::string(singular), std::string(plural),
                               {[&data_source] { return TitleValue(data_source.number_of_problem_files()); }}));
  alert.set_hidden(std::function<bool()>([&data_source] { return data_source.number_of_problem_files() <= 0; }));
}

// The items shown by every mirror-mode state of a signed-in user besides the first lines.
constexpr std::initializer_list<std::string_view> kSyncingItems = {
    Ids::PRE_PAUSE, Ids::PAUSE, Ids::PRE_OPEN, Ids::OPEN_FOLDER, Ids::OPEN_SITE,
    Ids::PRE_PREFERENCES, Ids::PREFERENCES, Ids::PRE_QUIT, Ids::QUIT};

// The common base of the mirror states of a signed-in user. The title may be fixed text or a
// function. The remaining-time and error lines stay hidden here; COMPLETE and IN_PROGRESS switch
// them on themselves.
std::shared_ptr<Menu> syncing_state(ITrayMenuControllerDelegate& delegate, MenuItem::Title sync_state) {
  auto menu = make_tray_menu_state(delegate);
  show(*menu, {Ids::SYNC_STATE});
  show(*menu, kSyncingItems);
  menu->find(Ids::SYNC_STATE)->set_title(std::move(sync_state));
  return menu;
}

}  // namespace

// Each call creates new item objects, so one state can change a title or action without touching
// another state.
std::shared_ptr<Menu> make_tray_menu_state(ITrayMenuControllerDelegate& delegate) {
  ITrayMenuControllerDelegate* d = &delegate;
  const std::string app_name = setting("client.app_name");
  // The Help entries are built directly rather than through item(), which would force them hidden;
  // no later step unhides submenu entries.
  auto help_submenu = std::make_shared<Menu>(std::vector<std::shared_ptr<MenuItem>>{
      std::make_shared<StandardMenuItem>(filled("{} Support", setting("client.company")), std::string(Ids::SUPPORT),
                                         StandardMenuItem::Options{.action = [d] { d->handle_quarn_support(); }}),
      std::make_shared<StandardMenuItem>(L("Send Logs to Support"), std::string(Ids::SEND_LOGS),
                                         StandardMenuItem::Options{.action = [d] { d->handle_send_logs(); }}),
  });
  // TrayMenuController creates the native items in this order and afterwards finds them by
  // identifier, so the order here is the order on screen, and an identifier must not occur twice
  // at this level.
  return std::make_shared<Menu>(std::vector<std::shared_ptr<MenuItem>>{
      item(filled("Log in to {}", app_name), Ids::LOGIN, {.action = [d] { d->handle_login(); }}),
      item(L("Files Synced"), Ids::SYNC_STATE, {.enabled = false}),
      item(L("? Seconds Remaining"), Ids::REMAINING, {.enabled = false}),
      item(L("Error Syncing {} Files\u2026"), Ids::ALERT, {.action = [d] { d->handle_show_problem_files(); }}),
      separator(Ids::PRE_PAUSE),
      item(L("Pause"), Ids::PAUSE, {.action = [d] { d->handle_pause(); }}),
      separator(Ids::PRE_OPEN),
      item(filled("Open {} Folder", app_name), Ids::OPEN_FOLDER, {.action = [d] { d->handle_open_folder(); }}),
      item(filled("Open {}", setting("client.company_website")), Ids::OPEN_SITE,
           {.action = [d] { d->handle_open_site(); }}),
      separator(Ids::PRE_PREFERENCES),
      item(L("Preferences\u2026"), Ids::PREFERENCES, {.action = [d] { d->handle_preferences(); }}),
      item(L("Help"), Ids::HELP, {.submenu = help_submenu}),
      item(L("Send Logs to Support"), Ids::SEND_LOGS, {.action = [d] { d->handle_send_logs(); }}),
      separator(Ids::PRE_QUIT),
      item(L("Quit"), Ids::QUIT, {.action = [d] { d->handle_quit(); }}),
      item(L("Logout"), Ids::LOGOUT, {.action = [d] { d->handle_logout(); }}),
      item(app_name + " " + setting("client.app_version"), Ids::APP_VERSION, {.enabled = false}),
  });
}

TrayMenuStates::TrayMenuStates(ITrayMenuControllerDataSource& data_source, ITrayMenuControllerDelegate& delegate,
                               bool drive_mode)
    : drive_mode_(drive_mode) {
  // Has to come before the first menu is built, because fixed titles are translated while the
  // items are created and are stored as finished text.
  configure_localization();
  ITrayMenuControllerDataSource* source = &data_source;
  ITrayMenuControllerDelegate* d = &delegate;
  using S = SyncAppStatusValue;

  auto logged_out = make_tray_menu_state(delegate);
  show(*logged_out, {Ids::LOGIN, Ids::PRE_PREFERENCES, Ids::HELP, Ids::PRE_QUIT, Ids::QUIT});
  states_[S::LOGGED_OUT] = logged_out;

  auto complete = syncing_state(delegate, L("Files Synced"));
  set_alert(*complete, data_source, "Error Syncing {} File...", "Error Syncing {} Files...");
  // While files could not be synced, the error line is the status line: "Files Synced" would deny it.
  complete->find(Ids::SYNC_STATE)->set_hidden(std::function<bool()>([source] {
    // This is the exact opposite of the error line's hidden test, so for a given count one of the
    // two lines shows: with 0 problem files the status line, with 2 the error line.
    return source->number_of_problem_files() > 0;
  }));
  states_[S::COMPLETE] = complete;

  states_[S::SCANNING] = syncing_state(delegate, L("Scanning Files"));

  auto in_progress = syncing_state(delegate, std::function<std::string()>([source] {
                                     return format_item_remaining(source->number_of_files_in_process());
                                   }));
  // syncing_state leaves this item hidden; the function set below replaces that fixed flag, so no
  // show call is needed.
  MenuItem& remaining = *in_progress->find(Ids::REMAINING);
  remaining.set_title(std::function<std::string()>([source] { return source->formatted_time_remaining_to_sync(); }));
  remaining.set_hidden(std::function<bool()>([source] {
    const std::optional<double> seconds = source->time_remaining_to_sync();
    // The line is hidden when less than one whole second is left or no file is in process. For
    // example, 0.6 truncates to 0 and hides it, while 1.4 truncates to 1 and shows it. Without an
    // estimate the first test is false, so the line stays visible as long as files are in process.
    return (seconds && std::trunc(*seconds) == 0) || source->number_of_files_in_process() == 0;
  }));
  states_[S::IN_PROGRESS] = in_progress;

  auto paused = syncing_state(delegate, L("Paused"));
  // Title and action change together on the same PAUSE item. Changing one alone would leave a
  // "Resume" entry that pauses, and a new identifier would have no native item to be copied onto.
  standard(*paused, Ids::PAUSE).set_title(L("Resume"));
  standard(*paused, Ids::PAUSE).set_action([d] { d->handle_resume(); });
  states_[S::PAUSED] = paused;

  states_[S::ERROR] = syncing_state(delegate, std::function<std::string()>([source] {
                                      return source->current_error_message();
                                    }));
  states_[S::OFFLINE] = syncing_state(delegate, L("Not Connected"));

  // Starts from the bare list, since syncing_state would also show the pause, folder and
  // preferences items.
  auto tour = make_tray_menu_state(delegate);
  show(*tour, {Ids::HELP, Ids::PRE_QUIT, Ids::QUIT});
  states_[S::SETUP] = tour;

  drive_logged_out_ = make_tray_menu_state(delegate);
  show(*drive_logged_out_, {Ids::SEND_LOGS, Ids::PRE_QUIT, Ids::QUIT, Ids::APP_VERSION});
  drive_other_ = make_tray_menu_state(delegate);
  show(*drive_other_, {Ids::OPEN_FOLDER, Ids::SEND_LOGS, Ids::PRE_QUIT, Ids::QUIT, Ids::LOGOUT, Ids::APP_VERSION});
  set_alert(*drive_other_, data_source, "Error updating {} File...", "Error updating {} Files...");
}

const Menu& TrayMenuStates::menu_state_for(std::string_view status) const {
  const auto it = states_.find(status);
  // The status is checked before the mode, so an unknown text throws in the drive mode too instead
  // of falling through to the state for the other statuses.
  if (it == states_.end()) throw ValueError(fmt::format("No menu state for the status {}", status));
  if (!drive_mode_) return *it->second;
  return status == SyncAppStatusValue::LOGGED_OUT ? *drive_logged_out_ : *drive_other_;
}

}  // namespace quarn::ui
