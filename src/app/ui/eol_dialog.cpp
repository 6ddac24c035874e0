/*
 * Drives the end-of-life form from any thread by posting each change to the dispatcher, while an
 * atomic flag answers visibility without a round trip. Button clicks open configured addresses,
 * and every way of closing passes through the form-closing handler, which turns it into hiding
 * unless Windows is shutting down. Posted work is tied to the controller's lifetime by a weak
 * pointer to `alive_`.
 */
#include "app/ui/eol_dialog.h"

#include "app/ui/eol_notice.h"
#include "app/ui/ui_entry.h"
#include "conf/configuration.h"
#include "log/decorators.h"
#include "log/log.h"
#include "util/web_browser.h"

namespace quarn::ui {

namespace {

using log::decorators::user_action;

std::string setting(std::string_view key) { return Configuration::get_shared_instance().get_string(key); }

}  // namespace

WindowsEolDialogWindowController::WindowsEolDialogWindowController(EolDialogForm& form, Dispatcher& dispatcher,
                                                                   std::function<void(const std::string&)> open_url)
    : form_(form), dispatcher_(dispatcher), open_url_(std::move(open_url)) {
  if (!open_url_) open_url_ = [](const std::string& url) { open_url_in_browser(url); };
  form_.set_text(setting("client.app_name"));
  form_.link_label().on_link_clicked(ui_entry(
      "EolDialog.link_clicked",
      user_action(*this, {.class_name = "EolDialogViewController", .method_name = "onLinkClick"},
                  [this] { open_url_(setting("contact.url.sync_eol")); })));
  form_.action_button().on_click(ui_entry(
      "EolDialog.action_clicked",
      user_action(*this, {.class_name = "EolDialogViewController", .method_name = "onActionButtonClick"},
                  [this] { open_url_(setting("contact.url.quarn_drive_installation")); })));
  // The close button closes the form, which only hides it.
  form_.close_button().on_click(ui_entry("EolDialog.close_clicked", [this] { form_.close(CloseReason::USER_CLOSING); }));
  // Cancelling keeps the form usable for a later show_window. On WINDOWS_SHUTDOWN the event is
  // left uncancelled, so the close goes ahead, and the flag is cleared in both cases.
  form_.on_form_closing(ui_entry("EolDialog.form_closing", [this](FormClosingEvent& event) {
    if (event.close_reason != CloseReason::WINDOWS_SHUTDOWN) event.cancel = true;
    visible_ = false;
    form_.set_visible(false);
  }));
}

void WindowsEolDialogWindowController::post(std::function<void()> call, std::string what) {
  dispatcher_.post(
      [weak = std::weak_ptr<char>(alive_), call = std::move(call)] {
        // `alive_` is a token that only this controller owns. Since the controller is destroyed on
        // the UI thread, where this test also runs, it cannot disappear between the test and the
        // call.
        if (!weak.expired()) call();
      },
      std::move(what));
}

void WindowsEolDialogWindowController::show_window() {
  // Set before posting, so that is_visible answers true as soon as this returns; the posted part
  // takes it back if the form has been closed for good.
  visible_ = true;
  post(
      [this] {
        if (form_.is_closed()) {
          visible_ = false;
          return;
        }
        form_.set_visible(true);
        form_.activate();
      },
      "EolDialog.show_window");
}

void WindowsEolDialogWindowController::hide_window() {
  visible_ = false;
  post([this] { form_.set_visible(false); }, "EolDialog.hide_window");
}

// Unlike hide_window, this leaves the flag alone until the posted close reaches the form-closing
// handler.
void WindowsEolDialogWindowController::close_window() {
  post([this] { form_.close(CloseReason::USER_CLOSING); }, "EolDialog.close_window");
}

void WindowsEolDialogWindowController::update_contents_for_notification_type(int notification_type) {
  // Looked up before posting, so that a bad level throws in the caller and not on the UI thread.
  // The captured reference stays valid because the texts are namespace-scope constants.
  const EolDialogTexts& texts = eol_dialog_texts(notification_type);
  post(
      [this, &texts] {
        form_.title_label().set_text(std::string(texts.title));
        const std::string link_line(texts.link_line);
        form_.link_label().set_text(link_line);
        // The link covers the whole line. size() counts bytes, which equals characters for these
        // ASCII texts: the "Support for Quarn Sync..." line gives 49.
        form_.link_label().set_link_area({0, static_cast<int>(link_line.size())});
        form_.format_body_text(std::string(texts.body_introduction), std::string(texts.body));
        form_.action_button().set_text(std::string(texts.action_button));
        form_.close_button().set_text(std::string(texts.close_button));
        // Comes last because the fit depends on the texts set above.
        form_.resize_form_to_fit_contents();
      },
      "EolDialog.update_contents");
}

}  // namespace quarn::ui
