// The UI port's windows: the main form with its panes, the notification-area icon and its menu, and
// its two child forms (the problem files and the end-of-life dialog), and the message box of the
// program's questions. What each member is for is said where the program uses it; the names are
// the members' names.
//
// Threads and ownership: as app/ui/port/controls.h. Every operation runs on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/ui/port/controls.h"

namespace quarn::ui {

// Why a form is being closed (the values of the Windows Forms close reasons the program tells apart).
struct CloseReason {
  static constexpr int NONE = 0;
  static constexpr int WINDOWS_SHUTDOWN = 1;  // the desktop session ends
  static constexpr int USER_CLOSING = 3;      // the window's close box, or close()
};

// The closing event of a form; a handler that sets `cancel` keeps the form open.
struct FormClosingEvent {
  int close_reason = CloseReason::USER_CLOSING;
  bool cancel = false;
};

// The window states of a form.
struct FormWindowState {
  static constexpr int NORMAL = 0;
  static constexpr int MINIMIZED = 1;
  static constexpr int MAXIMIZED = 2;
};

// A top-level window.
class Form : public Control {
 public:
  // The window title (Text).
  virtual std::string text() const = 0;
  virtual void set_text(const std::string& text) = 0;
  virtual bool show_in_taskbar() const = 0;
  virtual void set_show_in_taskbar(bool show) = 0;
  // 0 (transparent) to 100 (fully opaque).
  virtual int opacity() const = 0;
  virtual void set_opacity(int opacity) = 0;
  virtual int window_state() const = 0;
  virtual void set_window_state(int state) = 0;
  // Raises the window and gives it the input focus (Activate, Focus).
  virtual void activate() = 0;
  virtual void focus() = 0;
  virtual void on_form_closing(std::function<void(FormClosingEvent&)> handler) = 0;
  // Asks the form to close for `reason`: the closing handler runs and may cancel; otherwise the
  // form is hidden for good (is_closed() becomes true; the object stays usable and does nothing).
  virtual void close(int reason = CloseReason::USER_CLOSING) = 0;
  virtual bool is_closed() const = 0;
};

// The Status tab.
class StatusPane : public Control {
 public:
  virtual ToggleButton& pause_resume_toggle_button() = 0;                // PauseResumeToggleButton
  virtual LinkLabel& sync_eol_message_link_label() = 0;                  // SyncEOLMessageLinkLabel
  virtual Control& sync_eol_message_table_layout_panel() = 0;            // SyncEOLMessageTableLayoutPanel
  virtual Label& current_status_label() = 0;                             // CurrentStatusLabel
  virtual Label& current_status_description_line_one() = 0;              // CurrentStatusDescriptionLineOne
  virtual Label& current_status_description_line_two() = 0;              // CurrentStatusDescriptionLineTwo
  // Opens the problem-files window where there is no notification area to reach it from.
  virtual Button& problem_files_button() = 0;                            // ProblemFilesButton
};

// The Settings tab.
class SettingsPane : public Control {
 public:
  virtual Button& logout_button() = 0;                // LogoutButton
  virtual Button& open_folder_button() = 0;           // OpenFolderButton
  virtual Label& version_label() = 0;                 // versionLabel
  virtual Label& username_label() = 0;                // UsernameLabel
  virtual Label& user_email_label() = 0;              // UserEmailLabel
  virtual Label& account_type_label() = 0;            // AccountTypeLabel
  virtual Label& quarn_documents_path_label() = 0;    // QuarnDocumentsPathLabel
};

// The Help tab.
class HelpPane : public Control {
 public:
  virtual Button& send_logs_button() = 0;    // SendLogsButton
  virtual Button& get_help_button() = 0;     // GetHelpButton
  virtual Button& learn_more_button() = 0;   // LearnMoreButton
  virtual Label& version_label() = 0;        // versionLabel
};

// The welcome pane (welcomeViewUserControl).
class WelcomeView : public Control {
 public:
  virtual Label& welcome_label() = 0;                       // welcomeLabel
  virtual Button& start_syncing_button() = 0;               // startSyncingButton
  virtual Button& customize_folder_settings_button() = 0;   // customizeFolderSettingsButton
  // Where the files will go: the proposed sync folder.
  virtual Label& sync_folder_label() = 0;                   // syncFolderLabel
};

// The folder-choice pane (FolderSettingsPanel).
class FolderSettingsPanel : public Control {
 public:
  virtual Button& select_folder_button() = 0;        // SelectFolderButton
  virtual Button& back_button() = 0;                 // BackButton
  virtual Button& continue_button() = 0;             // ContinueButton
  virtual Label& quarn_documents_path_label() = 0;   // QuarnDocumentsPathLabel
  virtual Label& username_label() = 0;               // UsernameLabel
  virtual Label& user_email_label() = 0;             // UserEmailLabel
};

// One row of the problem-files grid (ProblemFileTableRow): the file name (column 0), the short and
// long descriptions of the reason, the file-type image name, the help link (column 3) and the
// folder that holds the item (column 4; empty when the problem has no path).
struct ProblemFileTableRow {
  std::string file_name;
  std::string short_description;
  std::string long_description;
  std::string image_name;
  std::string link;
  std::string folder;
  friend bool operator==(const ProblemFileTableRow&, const ProblemFileTableRow&) = default;
};

// The problem-files grid (problemFilesGridView).
class ProblemFilesGrid : public Control {
 public:
  static constexpr int kFileNameColumn = 0;
  static constexpr int kHelpLinkColumn = 3;
  static constexpr int kFolderColumn = 4;

  virtual int row_height() const = 0;
  virtual void set_row_height(int height) = 0;
  // Replaces every row.
  virtual void set_rows(std::vector<ProblemFileTableRow> rows) = 0;
  virtual std::vector<ProblemFileTableRow> rows() const = 0;
  // The handler of a click on a cell's content (column, row).
  virtual void on_cell_content_click(std::function<void(int column, int row)> handler) = 0;
  // The provider of a cell's tooltip (column, row), asked when the tooltip is about to show.
  virtual void on_cell_tool_tip_text_needed(std::function<std::string(int column, int row)> provider) = 0;
  // Clicks a cell's content as the user would; nothing outside the grid.
  virtual void click_cell_content(int column, int row) = 0;
  // The tooltip the grid would show for a cell (empty without a provider or outside the grid).
  virtual std::string cell_tool_tip_text(int column, int row) = 0;
};

// The problem-files window (m_ProblemFilesForm) and its user control.
class ProblemFilesForm : public Form {
 public:
  virtual ProblemFilesGrid& problem_files_grid_view() = 0;   // problemFilesGridView
  virtual Button& retry_button() = 0;                        // retryButton
  virtual ToggleButton& show_dependencies() = 0;             // showDependencies
  virtual Control& spinner_image() = 0;                      // spinnerImage
  virtual Label& attempting_to_sync_label() = 0;             // attemptingToSyncLabel
};

// The end-of-life dialog (m_EolDialogForm) and its user control (eolDialogUserControl).
class EolDialogForm : public Form {
 public:
  virtual Label& title_label() = 0;     // titleLabel
  virtual LinkLabel& link_label() = 0;  // linkLabel
  virtual Button& action_button() = 0;  // actionButton
  virtual Button& close_button() = 0;   // closeButton
  // Shows the body: the introduction emphasised, then the body text.
  virtual void format_body_text(const std::string& introduction, const std::string& body) = 0;
  // The body as shown, as plain text: the introduction, a blank, the body.
  virtual std::string body_text() const = 0;
  // Fits the window to its contents.
  virtual void resize_form_to_fit_contents() = 0;
};

// The main window (QuarnSyncMainForm).
class MainForm : public Form {
 public:
  // The x positions of the tool strip's notch under each tab's button (NotchLocationFor...Tab).
  struct NotchLocations {
    int status_tab = 0;
    int settings_tab = 0;
    int help_tab = 0;
  };

  virtual ToolStripButton& status_button() = 0;     // StatusButton
  virtual ToolStripButton& settings_button() = 0;   // SettingsButton
  virtual ToolStripButton& help_button() = 0;       // HelpButton
  virtual PositionedControl& toolbar_nib() = 0;     // toolbarNib
  virtual NotchLocations notch_locations() const = 0;
  virtual Control& top_toolstrip() = 0;             // TopToolstrip
  virtual Control& shadow_line_bottom() = 0;        // ShadowLineBottom
  virtual StatusPane& status_pane() = 0;            // StatusPane
  virtual SettingsPane& settings_pane() = 0;        // SettingsPane
  virtual HelpPane& help_pane() = 0;                // HelpPane
  virtual WelcomeView& welcome_view_user_control() = 0;     // welcomeViewUserControl
  virtual FolderSettingsPanel& folder_settings_panel() = 0; // FolderSettingsPanel
  virtual TrayIcon& tray_icon() = 0;                // TrayIcon
  virtual NativeMenu& tray_menu() = 0;              // trayMenu: the icon's context menu
  // Shows the tray icon image of that name (SetTrayIconState).
  virtual void set_tray_icon_state(const std::string& icon_name) = 0;
  virtual ProblemFilesForm& problem_files_form() = 0;   // m_ProblemFilesForm
  virtual EolDialogForm& eol_dialog_form() = 0;         // m_EolDialogForm
};

// The message box of the program's questions and modal alerts (MsgBox): a text, a caption, one or
// two labelled buttons each bound to a result, an optional icon, an optional check box that
// disables the second button while it is checked.
class MsgBox {
 public:
  virtual ~MsgBox() = default;
  // The labels of the buttons in order, and the result each one gives (as many as labels).
  virtual void set_buttons(const std::vector<std::string>& labels, const std::vector<int>& results) = 0;
  virtual void set_no_default_button() = 0;
  virtual void set_checkbox(const std::string& text) = 0;
  // The icon beside the text (none by default).
  enum class Icon { None, Information, Warning, Error };
  virtual void set_icon(Icon icon) = 0;
  // Shows the box modally over `owner` (none: over the desktop) and answers the result of the
  // button pressed, or `kClosed` when the box was closed without one.
  static constexpr int kClosed = -1;
  virtual int show_dialog(Form* owner) = 0;
  virtual bool checkbox_checked() const = 0;
};

}  // namespace quarn::ui
