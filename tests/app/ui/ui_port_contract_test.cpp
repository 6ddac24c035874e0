// The contract of the UI port, held by the Qt implementation (offscreen) and the recording fake.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/port/ui_toolkit.h"
#include "desktop_utils/quarn_assert.h"
#include "recording_ui.h"
#include "ui_test_support.h"

namespace quarn::ui {
namespace {

// The parameter is the name of a toolkit. Each test below runs once per name, so it may rely only
// on what both implementations promise.
class UiPortContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The initialisers build on one another: the toolkit is made from the parameter, then the
  // reference to it, then the form. Members are initialised in the order of their declaration, so
  // that order has to stay as it is.
  UiPortContractTest()
      : under_test_(testing::make_toolkit_under_test(GetParam())),
        toolkit_(*under_test_.toolkit),
        form_(toolkit_.create_main_form([this] { ++quits_; })) {}

  testing::ToolkitUnderTest under_test_;
  UiToolkit& toolkit_;
  // Declared ahead of form_, whose quit callback increments it.
  int quits_ = 0;
  // Declared last and so destroyed first, while the toolkit that made it still exists.
  std::unique_ptr<MainForm> form_;
};

// Names have to match to the letter, including their mixed capitals. They are not unique across
// the form: "versionLabel", "UsernameLabel", "UserEmailLabel" and "QuarnDocumentsPathLabel" each
// occur in two panes, so a lookup by name has to start from the right pane.
TEST_P(UiPortContractTest, EveryMemberCarriesItsName) {
  MainForm& f = *form_;
  StatusPane& status = f.status_pane();
  SettingsPane& settings = f.settings_pane();
  HelpPane& help = f.help_pane();
  WelcomeView& welcome = f.welcome_view_user_control();
  FolderSettingsPanel& folder = f.folder_settings_panel();
  ProblemFilesForm& problems = f.problem_files_form();
  EolDialogForm& eol = f.eol_dialog_form();
  // Holding them as Control pointers also makes the compiler check that forms, panes, buttons and
  // labels all derive from Control.
  const std::vector<std::pair<Control*, std::string>> members = {
      {&f, "QuarnSyncMainForm"},
      {&f.status_button(), "StatusButton"},
      {&f.settings_button(), "SettingsButton"},
      {&f.help_button(), "HelpButton"},
      {&f.toolbar_nib(), "toolbarNib"},
      {&f.top_toolstrip(), "TopToolstrip"},
      {&f.shadow_line_bottom(), "ShadowLineBottom"},
      {&status, "StatusPane"},
      {&status.pause_resume_toggle_button(), "PauseResumeToggleButton"},
      {&status.sync_eol_message_link_label(), "SyncEOLMessageLinkLabel"},
      {&status.sync_eol_message_table_layout_panel(), "SyncEOLMessageTableLayoutPanel"},
      {&status.current_status_label(), "CurrentStatusLabel"},
      {&status.current_status_description_line_one(), "CurrentStatusDescriptionLineOne"},
      {&status.current_status_description_line_two(), "CurrentStatusDescriptionLineTwo"},
      {&settings, "SettingsPane"},
      {&settings.logout_button(), "LogoutButton"},
      {&settings.open_folder_button(), "OpenFolderButton"},
      {&settings.version_label(), "versionLabel"},
      {&settings.username_label(), "UsernameLabel"},
      {&settings.user_email_label(), "UserEmailLabel"},
      {&settings.account_type_label(), "AccountTypeLabel"},
      {&settings.quarn_documents_path_label(), "QuarnDocumentsPathLabel"},
      {&help, "HelpPane"},
      {&help.send_logs_button(), "SendLogsButton"},
      {&help.get_help_button(), "GetHelpButton"},
      {&help.learn_more_button(), "LearnMoreButton"},
      {&help.version_label(), "versionLabel"},
      {&welcome, "welcomeViewUserControl"},
      {&welcome.welcome_label(), "welcomeLabel"},
      {&welcome.start_syncing_button(), "startSyncingButton"},
      {&welcome.customize_folder_settings_button(), "customizeFolderSettingsButton"},
      {&welcome.sync_folder_label(), "syncFolderLabel"},
      {&folder, "FolderSettingsPanel"},
      {&folder.select_folder_button(), "SelectFolderButton"},
      {&folder.back_button(), "BackButton"},
      {&folder.continue_button(), "ContinueButton"},
      {&folder.quarn_documents_path_label(), "QuarnDocumentsPathLabel"},
      {&folder.username_label(), "UsernameLabel"},
      {&folder.user_email_label(), "UserEmailLabel"},
      {&problems, "m_ProblemFilesForm"},
      {&problems.problem_files_grid_view(), "problemFilesGridView"},
      {&problems.retry_button(), "retryButton"},
      {&problems.show_dependencies(), "showDependencies"},
      {&problems.spinner_image(), "spinnerImage"},
      {&problems.attempting_to_sync_label(), "attemptingToSyncLabel"},
      {&eol, "m_EolDialogForm"},
      {&eol.title_label(), "titleLabel"},
      {&eol.link_label(), "linkLabel"},
      {&eol.action_button(), "actionButton"},
      {&eol.close_button(), "closeButton"},
  };
  for (const auto& [control, name] : members) EXPECT_EQ(control->object_name(), name);
}

// The main form and its two dialogs obey the same rules. The setters are tried in sequence on one
// form, so each check also runs on top of the settings made before it.
TEST_P(UiPortContractTest, FormsAreBuiltHiddenAndKeepWhatTheyAreGiven) {
  for (Form* form : std::vector<Form*>{form_.get(), &form_->problem_files_form(), &form_->eol_dialog_form()}) {
    SCOPED_TRACE(form->object_name());
    EXPECT_FALSE(form->visible());
    EXPECT_FALSE(form->is_closed());
    form->set_text("Quarn Sync");
    EXPECT_EQ(form->text(), "Quarn Sync");
    form->set_visible(true);
    EXPECT_TRUE(form->visible());
    // Opacity is a whole number; 0 and 100 are tried, and both must read back exactly, with no
    // rounding on the way.
    form->set_opacity(0);
    EXPECT_EQ(form->opacity(), 0);
    form->set_opacity(100);
    EXPECT_EQ(form->opacity(), 100);
    form->set_show_in_taskbar(false);
    EXPECT_FALSE(form->show_in_taskbar());
    EXPECT_TRUE(form->visible());  // changing the taskbar entry keeps the window shown
    form->set_show_in_taskbar(true);
    form->set_window_state(FormWindowState::MINIMIZED);
    EXPECT_EQ(form->window_state(), FormWindowState::MINIMIZED);
    // Brought back to normal before activate() and focus(), so these two are called on a window
    // that is not minimized.
    form->set_window_state(FormWindowState::NORMAL);
    form->activate();
    form->focus();
    form->hide();
    EXPECT_FALSE(form->visible());
  }
}

// The first close is cancelled, so the form stays open and visible. The second is let through and
// is final: show() no longer has an effect, and a third close() does not call the handler. Hence
// two reasons are recorded for three calls.
TEST_P(UiPortContractTest, AClosingHandlerMayKeepTheFormOpenElseTheFormIsClosedForGood) {
  std::vector<int> reasons;
  bool cancel = true;
  Form& form = form_->problem_files_form();
  form.show();
  // The handler captures cancel by reference, so the same handler refuses the first close and
  // accepts the second.
  form.on_form_closing([&](FormClosingEvent& event) {
    reasons.push_back(event.close_reason);
    event.cancel = cancel;
  });
  // Without an argument the reason is USER_CLOSING, as the recorded list shows.
  form.close();
  EXPECT_FALSE(form.is_closed());
  EXPECT_TRUE(form.visible());
  cancel = false;
  form.close(CloseReason::WINDOWS_SHUTDOWN);
  EXPECT_TRUE(form.is_closed());
  EXPECT_FALSE(form.visible());
  form.show();  // a closed form stays closed
  EXPECT_FALSE(form.visible());
  form.close();  // and is not asked again
  EXPECT_EQ(reasons, (std::vector<int>{CloseReason::USER_CLOSING, CloseReason::WINDOWS_SHUTDOWN}));
}

// Of four clicks with a handler attached or replaced, one counts: the first. The button is then
// disabled, then enabled but hidden, and at last shown again without a handler, so the total stays
// at 1.
TEST_P(UiPortContractTest, ButtonsReportClicksOnlyWhileEnabledAndShown) {
  int clicks = 0;
  Button& button = form_->help_pane().send_logs_button();
  button.set_text("Send Logs");
  EXPECT_EQ(button.text(), "Send Logs");
  button.on_click([&] { ++clicks; });
  button.click();
  EXPECT_EQ(clicks, 1);
  button.set_enabled(false);
  EXPECT_FALSE(button.enabled());
  button.click();
  button.set_enabled(true);
  button.hide();
  EXPECT_FALSE(button.visible());
  button.click();
  button.show();
  // An empty function takes the place of the earlier handler, and a click must then do nothing,
  // not call an empty std::function, which would throw.
  button.on_click({});
  button.click();  // no handler: nothing
  EXPECT_EQ(clicks, 1);
}

// enabled() and visible() report the control's own setting, not the effect of its parents. Qt's
// isEnabled() and isVisible() do take the parents into account, so an implementation that merely
// passed them on would fail here.
TEST_P(UiPortContractTest, AControlKeepsItsOwnStateInsideADisabledOrHiddenPane) {
  StatusPane& pane = form_->status_pane();
  pane.set_enabled(false);
  pane.hide();
  EXPECT_TRUE(pane.current_status_label().enabled());
  EXPECT_TRUE(pane.current_status_label().visible());
  pane.current_status_label().set_text("Synced");
  EXPECT_EQ(pane.current_status_label().text(), "Synced");
}

TEST_P(UiPortContractTest, AToggleFlipsBeforeItsHandlerReadsIt) {
  for (ToggleButton* toggle : std::vector<ToggleButton*>{&form_->status_pane().pause_resume_toggle_button(),
                                                         &form_->problem_files_form().show_dependencies()}) {
    SCOPED_TRACE(toggle->object_name());
    std::vector<bool> seen;
    // Set before the handler is attached, so that seen holds clicks and nothing else.
    toggle->set_is_toggled_on(true);
    EXPECT_TRUE(toggle->is_toggled_on());
    toggle->on_click([&] { seen.push_back(toggle->is_toggled_on()); });
    toggle->click();
    toggle->click();
    // Starting from true, the first click flips to false and the handler reads false; the second
    // flips back and it reads true. A handler called before the flip would have given true, false.
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    toggle->set_enabled(false);
    // A disabled toggle must not flip either, so the state is still the true left by the second
    // click.
    toggle->click();
    EXPECT_TRUE(toggle->is_toggled_on());
  }
}

TEST_P(UiPortContractTest, ToolStripButtonsAndTheNotchKeepTheirState) {
  ToolStripButton& settings = form_->settings_button();
  settings.set_is_active(true);
  EXPECT_TRUE(settings.is_active());
  // The buttons are independent: making one active does not touch another, so code that switches
  // tabs has to clear the old button itself.
  EXPECT_FALSE(form_->status_button().is_active());
  settings.set_is_active(false);
  EXPECT_FALSE(settings.is_active());
  MainForm::NotchLocations notches = form_->notch_locations();
  // The order of the three positions is fixed, not their values, which may differ between
  // toolkits.
  EXPECT_LT(notches.status_tab, notches.settings_tab);
  EXPECT_LT(notches.settings_tab, notches.help_tab);
  PositionedControl& nib = form_->toolbar_nib();
  nib.set_location({notches.help_tab, 3});
  EXPECT_EQ(nib.location(), (PositionedControl::Point{notches.help_tab, 3}));
}

TEST_P(UiPortContractTest, ALinkLabelReportsClicksOnItsLinkOnly) {
  int clicks = 0;
  LinkLabel& link = form_->status_pane().sync_eol_message_link_label();
  link.on_link_clicked([&] { ++clicks; });
  link.set_text("Quarn Sync is End of Life. Migrate to Quarn Drive.");
  link.click_link();  // no linked words yet
  EXPECT_EQ(clicks, 0);
  // The area is a start and a length. "Quarn Sync is End of Life." takes positions 0 to 25 and the
  // space 26, so the link starts at 27; "Migrate to Quarn Drive" is 22 characters long, which
  // leaves out the final full stop. A change of the text means counting again.
  link.set_link_area({27, 22});
  EXPECT_EQ(link.link_area(), (LinkLabel::LinkArea{27, 22}));
  EXPECT_EQ(link.text(), "Quarn Sync is End of Life. Migrate to Quarn Drive.");
  link.click_link();
  EXPECT_EQ(clicks, 1);
  link.set_link_visited(true);
  EXPECT_TRUE(link.link_visited());
  // A disabled label ignores its link as well, so the count stays at 1.
  link.set_enabled(false);
  link.click_link();
  EXPECT_EQ(clicks, 1);
}

// Clicks reach a handler only on a plain item that is visible and enabled. The one list at the end
// proves it for all the clicks made, in their order.
TEST_P(UiPortContractTest, TheTrayMenuHoldsItemsSeparatorsAndSubmenus) {
  std::vector<std::string> clicked;
  NativeMenu& menu = form_->tray_menu();
  // The returned references are used long after further items were added, so a menu has to keep
  // its items at fixed addresses; storing them by value in a growing vector would break this.
  NativeMenuItem& login = menu.add_item("LOGIN", "Log in to Quarn Sync");
  NativeMenuItem& separator = menu.add_separator("PRE_QUIT");
  NativeMenuItem& help = menu.add_item("HELP", "Help");
  NativeMenuItem& support = help.drop_down_items().add_item("SUPPORT", "Quarn Support");
  NativeMenuItem& quit = menu.add_item("QUIT", "Quit");
  // LOGIN, PRE_QUIT, HELP and QUIT make four. SUPPORT lies in the menu of HELP and is counted
  // there.
  ASSERT_EQ(menu.item_count(), 4);
  EXPECT_EQ(&menu.item(1), &separator);
  EXPECT_TRUE(separator.is_separator());
  EXPECT_FALSE(login.is_separator());
  EXPECT_EQ(login.object_name(), "LOGIN");
  EXPECT_TRUE(help.has_drop_down_items());
  EXPECT_FALSE(quit.has_drop_down_items());
  EXPECT_EQ(help.drop_down_items().item_count(), 1);

  login.on_click([&] { clicked.push_back("login"); });
  support.on_click([&] { clicked.push_back("support"); });
  quit.on_click([&] { clicked.push_back("quit"); });
  help.on_click([&] { clicked.push_back("help"); });
  login.click();
  support.click();
  help.click();       // an item with a submenu only opens it
  separator.click();  // nothing
  // QUIT is clicked three times: hidden, disabled, and finally visible and enabled. The last click
  // alone adds "quit" to the list.
  quit.set_visible(false);
  EXPECT_FALSE(quit.visible());
  quit.click();
  quit.set_visible(true);
  quit.set_enabled(false);
  quit.click();
  quit.set_enabled(true);
  quit.set_text("Resume");
  quit.set_tooltip("Sync is stopped!");
  EXPECT_EQ(quit.text(), "Resume");
  EXPECT_EQ(quit.tooltip(), "Sync is stopped!");
  quit.click();
  EXPECT_EQ(clicked, (std::vector<std::string>{"login", "support", "quit"}));
}

TEST_P(UiPortContractTest, TheTrayIconShowsTheStateItIsGiven) {
  // The state is set on the form but read back from the icon, under the same name.
  form_->set_tray_icon_state("toolbar_syncing");
  EXPECT_EQ(form_->tray_icon().icon_name(), "toolbar_syncing");
  form_->tray_icon().show_balloon_tip(5000, "Link Copied Successfully", "The link was copied.",
                                      TrayIcon::ToolTipIcon::Info);
  (void)form_->tray_icon().is_available();
  // Clicked once before a handler exists and once after. The count of 1 shows that the early click
  // is dropped, not kept for the handler that comes later.
  form_->tray_icon().click_balloon_tip();  // no handler: nothing
  int clicks = 0;
  form_->tray_icon().on_balloon_tip_clicked([&] { ++clicks; });
  form_->tray_icon().click_balloon_tip();
  EXPECT_EQ(clicks, 1);
}

// Rows and columns count from zero, so the two rows given here are 0 and 1.
TEST_P(UiPortContractTest, TheProblemGridShowsRowsAndAsksForClicksAndTooltips) {
  ProblemFilesGrid& grid = form_->problem_files_form().problem_files_grid_view();
  grid.set_row_height(75);
  EXPECT_EQ(grid.row_height(), 75);
  std::vector<ProblemFileTableRow> rows = {{"Report.pdf", "Name too long", "The name is too long.", "pdf", "https://help/1"},
                                           {"", "Unknown", "Unknown problem.", "generic", "https://help/2"}};
  grid.set_rows(rows);
  EXPECT_EQ(grid.rows(), rows);
  std::vector<std::pair<int, int>> clicks;
  grid.on_cell_content_click([&](int column, int row) { clicks.emplace_back(column, row); });
  grid.on_cell_tool_tip_text_needed([&](int column, int row) {
    return column == ProblemFilesGrid::kFileNameColumn ? "tip " + std::to_string(row) : std::string();
  });
  // The one click inside the table; it arrives as column 3, row 1. The next two lie outside the
  // rows or columns, and the grid has to drop them before the handler sees them.
  grid.click_cell_content(ProblemFilesGrid::kHelpLinkColumn, 1);
  grid.click_cell_content(0, 2);   // below the last row
  grid.click_cell_content(-1, 0);  // outside
  EXPECT_EQ(clicks, (std::vector<std::pair<int, int>>{{3, 1}}));
  EXPECT_EQ(grid.cell_tool_tip_text(0, 1), "tip 1");
  EXPECT_EQ(grid.cell_tool_tip_text(3, 1), "");
  // The handler would have answered "tip 5". The empty result shows that the grid checks the row
  // first and does not ask for rows it does not have.
  EXPECT_EQ(grid.cell_tool_tip_text(0, 5), "");
  grid.set_rows({});
  EXPECT_TRUE(grid.rows().empty());
}

TEST_P(UiPortContractTest, TheEolDialogShowsItsBody) {
  EolDialogForm& dialog = form_->eol_dialog_form();
  dialog.title_label().set_text("Upcoming End of Life for Quarn Sync");
  // The heading and the text are joined with a single space when read back as body_text().
  dialog.format_body_text("Next steps:", "Switch to Quarn Drive.");
  EXPECT_EQ(dialog.body_text(), "Next steps: Switch to Quarn Drive.");
  // Fitting the size must leave the text alone. The size itself is not checked, as it depends on
  // fonts and toolkit.
  dialog.resize_form_to_fit_contents();
  EXPECT_EQ(dialog.title_label().text(), "Upcoming End of Life for Quarn Sync");
}

// The result is the number given for the pressed button, not its position. Closing the box without
// a button gives MsgBox::kClosed, and the checkbox is reported separately from the result.
TEST_P(UiPortContractTest, AMessageBoxAnswersTheResultOfThePressedButton) {
  struct Case {
    std::optional<std::string> press;
    bool check;
    int result;
    bool checked;
  };
  const std::vector<Case> cases = {
      {"Unsync", false, 6, false},
      {"Delete", false, 7, false},
      {"Unsync", true, 6, true},
      {std::nullopt, false, MsgBox::kClosed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press.value_or("(closed)"));
    std::unique_ptr<MsgBox> box = toolkit_.create_msg_box("Remove the folder?", "Quarn Sync");
    // Labels and results are matched by position: "Unsync" answers 6 and "Delete" answers 7. Both
    // lists need the same length.
    box->set_buttons({"Unsync", "Delete"}, {6, 7});
    box->set_no_default_button();
    box->set_checkbox("Always do this");
    // Has to be arranged beforehand, because show_dialog() returns only once the box has been
    // answered.
    under_test_.answer_next_dialog(c.press, c.check);
    // The closed case passes no owner, so the box has to work with a parent form and without one.
    EXPECT_EQ(box->show_dialog(c.press ? form_.get() : nullptr), c.result);
    EXPECT_EQ(box->checkbox_checked(), c.checked);
  }
}

// A worker hands a call to the UI thread, here the test's own thread, which has to process events
// for the call to run.
TEST_P(UiPortContractTest, TheToolkitsDispatcherCarriesCallsToTheUiThread) {
  std::thread::id ran_on;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    toolkit_.dispatcher().invoke([&] {
      ran_on = std::this_thread::get_id();
      form_->status_pane().current_status_label().set_text("Syncing");
    });
    // Set after invoke() has returned, so the test can rely on ran_on being written once it sees
    // done.
    done = true;
  });
  // Must come before the join: the worker is waiting for this thread to carry out its call, and
  // joining first would leave both waiting for each other.
  EXPECT_TRUE(testing::process_events_until(toolkit_, [&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(form_->status_pane().current_status_label().text(), "Syncing");
}

TEST_P(UiPortContractTest, RunReturnsTheExitCodeOfQuit) {
  bool started = false;
  int code = toolkit_.run([&] {
    started = true;
    // Posted and not called directly, so that quit() comes from within the running loop and not
    // from the start callback. Its argument, 3, is what run() returns.
    toolkit_.dispatcher().post([&] { toolkit_.quit(3); });
  });
  EXPECT_TRUE(started);
  EXPECT_EQ(code, 3);
}

// The names pick the toolkit in make_toolkit_under_test() and also end the test names, as in
// "/Qt". GoogleTest accepts only letters, digits and underscores there, which a further toolkit's
// name would have to respect.
INSTANTIATE_TEST_SUITE_P(Toolkits, UiPortContractTest, ::testing::Values("Qt", "RecordingUi"),
                         [](const auto& info) { return info.param; });

TEST(RecordingUiTest, ACallOffTheUiThreadFailsAndChangesNothing) {
  testing::RecordingUi ui;
  std::unique_ptr<MainForm> form = ui.create_main_form({});
  Label& label = form->status_pane().current_status_label();
  label.set_text("Synced");
  // Drops the records of the setup, so that the check for an empty list at the end covers the
  // worker's call alone.
  ui.clear_calls();
  bool failed = false;
  std::thread worker([&] {
    // Caught inside the thread, because an exception that leaves a std::thread's function ends the
    // whole process. The plain bool is enough, since it is read only after join().
    try {
      label.set_text("Syncing");
    } catch (const AssertionError&) {
      failed = true;
    }
  });
  worker.join();
  EXPECT_TRUE(failed);
  // The thread check has to come before the change: the old text is still there and no call was
  // recorded.
  EXPECT_EQ(label.text(), "Synced");
  EXPECT_TRUE(ui.calls().empty());
}

TEST(RecordingUiTest, RecordsEveryChangeInOrder) {
  testing::RecordingUi ui;
  std::unique_ptr<MainForm> form = ui.create_main_form({});
  form->set_text("Quarn Sync");
  form->status_pane().current_status_label().set_text("Synced");
  // add_item() returns the new item, so the chained call is recorded under the item's own name,
  // QUIT, while the adding is recorded under the menu's.
  form->tray_menu().add_item("QUIT", "Quit").set_visible(false);
  form->set_tray_icon_state("toolbar_synced");
  (void)form->status_pane().current_status_label().text();  // reads are not recorded
  // The whole list is compared, from the creation of the form on, so a call recorded in addition,
  // such as the read above, would fail the test.
  EXPECT_EQ(ui.calls(), (std::vector<std::string>{"create_main_form()", "QuarnSyncMainForm.set_text(Quarn Sync)",
                                                  "CurrentStatusLabel.set_text(Synced)", "trayMenu.add_item(QUIT, Quit)",
                                                  "QUIT.set_visible(false)",
                                                  "QuarnSyncMainForm.set_tray_icon_state(toolbar_synced)"}));
}

}  // namespace
}  // namespace quarn::ui
