#include "recording_ui.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "desktop_utils/quarn_assert.h"

namespace quarn::ui::testing {

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// Implements the state common to the controls on top of whichever port interface is passed in. The
// name given at construction becomes the prefix of the control's log lines and of its thread-check
// messages. Setters call change() before they store the value, so a call is logged even when it
// leaves the state as it was.
template <typename Interface>
class FakeControl : public Interface {
 public:
  FakeControl(RecordingUi& ui, std::string name, bool visible = true)
      : ui_(ui), name_(std::move(name)), visible_(visible) {}

  std::string object_name() const override {
    check("object_name");
    return name_;
  }
  bool enabled() const override {
    check("enabled");
    return enabled_;
  }
  void set_enabled(bool enabled) override {
    change("set_enabled", flag(enabled));
    enabled_ = enabled;
  }
  bool visible() const override {
    check("visible");
    return visible_;
  }
  // The call is logged first and then applied through the virtual set_visible_state(), so a
  // subclass can refuse the change while the log still shows the attempt.
  void set_visible(bool visible) override {
    change("set_visible", flag(visible));
    set_visible_state(visible);
  }

 protected:
  virtual void set_visible_state(bool visible) { visible_ = visible; }
  void check(const char* operation) const { ui_.check_ui_thread(name_ + "." + operation); }
  // Checks the thread before recording, so a call that fails the check adds no line. With name
  // "retryButton", operation "set_enabled" and arguments "false", the line is
  // "retryButton.set_enabled(false)".
  void change(const char* operation, const std::string& arguments) {
    check(operation);
    ui_.record(fmt::format("{}.{}({})", name_, operation, arguments));
  }
  // Only the control's own two flags count here; the pane or form around it is not consulted.
  bool clickable() const { return enabled_ && visible_; }

  RecordingUi& ui_;
  std::string name_;
  bool enabled_ = true;
  bool visible_;
};

// A control with a text (labels, buttons).
template <typename Interface>
class FakeTextControl : public FakeControl<Interface> {
 public:
  using FakeControl<Interface>::FakeControl;
  std::string text() const override {
    // The base class depends on the template parameter, so its members are found only through
    // this-> in these templates.
    this->check("text");
    return text_;
  }
  void set_text(const std::string& text) override {
    this->change("set_text", text);
    text_ = text;
  }

 private:
  std::string text_;
};

using FakeLabel = FakeTextControl<Label>;

class FakeLinkLabel final : public FakeTextControl<LinkLabel> {
 public:
  using FakeTextControl::FakeTextControl;
  LinkArea link_area() const override {
    check("link_area");
    return area_;
  }
  void set_link_area(LinkArea area) override {
    change("set_link_area", fmt::format("{}, {}", area.start, area.length));
    area_ = area;
  }
  bool link_visited() const override {
    check("link_visited");
    return visited_;
  }
  void set_link_visited(bool visited) override {
    change("set_link_visited", flag(visited));
    visited_ = visited;
  }
  void on_link_clicked(std::function<void()> handler) override {
    check("on_link_clicked");
    handler_ = std::move(handler);
  }
  // A simulated click is not logged. It reaches the handler only if the label is enabled and
  // visible and its link area has a positive length, so set_link_area() has to come first. The
  // visited flag stays as it is unless the handler changes it.
  void click_link() override {
    check("click_link");
    if (clickable() && area_.length > 0 && handler_) handler_();
  }

 private:
  LinkArea area_;
  bool visited_ = false;
  std::function<void()> handler_;
};

template <typename Interface>
class FakeButtonBase : public FakeTextControl<Interface> {
 public:
  using FakeTextControl<Interface>::FakeTextControl;
  // Keeps a single handler: registering another replaces the first, and registering an empty
  // function disconnects the button.
  void on_click(std::function<void()> handler) override {
    this->check("on_click");
    handler_ = std::move(handler);
  }
  // Simulates a user click, which is not logged. A disabled or hidden button ignores it entirely,
  // so neither the before_click() hook nor the handler runs.
  void click() override {
    this->check("click");
    if (!this->clickable()) return;
    before_click();
    if (handler_) handler_();
  }

 protected:
  // Hook for state that a click changes by itself. It runs ahead of the handler, so the handler
  // already sees the new state.
  virtual void before_click() {}

 private:
  std::function<void()> handler_;
};

using FakeButton = FakeButtonBase<Button>;

class FakeToolStripButton final : public FakeButtonBase<ToolStripButton> {
 public:
  using FakeButtonBase::FakeButtonBase;
  bool is_active() const override {
    check("is_active");
    return active_;
  }
  void set_is_active(bool active) override {
    change("set_is_active", flag(active));
    active_ = active;
  }

 private:
  bool active_ = false;
};

class FakeToggleButton final : public FakeButtonBase<ToggleButton> {
 public:
  using FakeButtonBase::FakeButtonBase;
  bool is_toggled_on() const override {
    check("is_toggled_on");
    return on_;
  }
  void set_is_toggled_on(bool on) override {
    change("set_is_toggled_on", flag(on));
    on_ = on;
  }

 private:
  // Flips the state without going through change(), so the log tells a user's toggle, which leaves
  // no line, from a set_is_toggled_on() call made by the code under test. Starting from off, a
  // click makes is_toggled_on() return true inside the handler.
  void before_click() override { on_ = !on_; }
  bool on_ = false;
};

class FakePositionedControl final : public FakeControl<PositionedControl> {
 public:
  using FakeControl::FakeControl;
  Point location() const override {
    check("location");
    return location_;
  }
  void set_location(Point location) override {
    change("set_location", fmt::format("{}, {}", location.x, location.y));
    location_ = location;
  }

 private:
  Point location_;
};

using FakePlainControl = FakeControl<Control>;

// Declared ahead because menus and items refer to each other: a menu owns its items, and an item
// may own a submenu. The item methods that need the complete menu type are defined after it.
class FakeNativeMenu;

class FakeNativeMenuItem final : public FakeControl<NativeMenuItem> {
 public:
  FakeNativeMenuItem(RecordingUi& ui, std::string name, std::string text, bool separator)
      : FakeControl(ui, std::move(name)), text_(std::move(text)), separator_(separator) {}
  bool is_separator() const override {
    check("is_separator");
    return separator_;
  }
  std::string text() const override {
    check("text");
    return text_;
  }
  void set_text(const std::string& text) override {
    change("set_text", text);
    text_ = text;
  }
  std::string tooltip() const override {
    check("tooltip");
    return tooltip_;
  }
  void set_tooltip(const std::string& tooltip) override {
    change("set_tooltip", tooltip);
    tooltip_ = tooltip;
  }
  void on_click(std::function<void()> handler) override {
    check("on_click");
    handler_ = std::move(handler);
  }
  void click() override;
  NativeMenu& drop_down_items() override;
  // Asks without creating anything, unlike drop_down_items(), which brings the submenu into being.
  bool has_drop_down_items() const override {
    check("has_drop_down_items");
    return submenu_ != nullptr;
  }

 private:
  std::string text_;
  bool separator_;
  std::string tooltip_;
  std::function<void()> handler_;
  // Null until drop_down_items() is first called. Once set, it is never reset, and the item no
  // longer acts as a clickable entry.
  std::unique_ptr<FakeNativeMenu> submenu_;
};

class FakeNativeMenu final : public NativeMenu {
 public:
  FakeNativeMenu(RecordingUi& ui, std::string name) : ui_(ui), name_(std::move(name)) {}
  NativeMenuItem& add_item(const std::string& object_name, const std::string& text) override {
    return add(object_name, text, false);
  }
  NativeMenuItem& add_separator(const std::string& object_name) override { return add(object_name, "", true); }
  int item_count() const override {
    ui_.check_ui_thread(name_ + ".item_count");
    return static_cast<int>(items_.size());
  }
  NativeMenuItem& item(int index) override {
    ui_.check_ui_thread(name_ + ".item");
    // The index is range-checked by at(), which throws std::out_of_range. A negative index turns
    // into a huge unsigned value in the cast and so throws as well.
    return *items_.at(static_cast<std::size_t>(index));
  }

 private:
  // Shared path for entries and separators. In a menu named "trayMenu", adding "exit" with the
  // text "Quit" logs "trayMenu.add_item(exit, Quit)", while a separator logs only its object name.
  NativeMenuItem& add(const std::string& object_name, const std::string& text, bool separator) {
    ui_.check_ui_thread(name_ + (separator ? ".add_separator" : ".add_item"));
    ui_.record(separator ? fmt::format("{}.add_separator({})", name_, object_name)
                         : fmt::format("{}.add_item({}, {})", name_, object_name, text));
    items_.push_back(std::make_unique<FakeNativeMenuItem>(ui_, object_name, text, separator));
    return *items_.back();
  }

  RecordingUi& ui_;
  std::string name_;
  // Items are held by pointer so that the references returned by add() and item() stay valid when
  // the vector grows and moves its elements.
  std::vector<std::unique_ptr<FakeNativeMenuItem>> items_;
};

void FakeNativeMenuItem::click() {
  check("click");
  // Separators and items that own a submenu never run a handler, even if one was registered.
  if (separator_ || submenu_ || !clickable()) return;
  if (handler_) handler_();
}

NativeMenu& FakeNativeMenuItem::drop_down_items() {
  check("drop_down_items");
  // The submenu is created on first access, so merely calling this on a plain item turns it into a
  // submenu parent, even while the submenu is empty. Its name extends the item's: additions under
  // an item named "recent" are logged as "recent.DropDownItems.add_item(...)".
  if (!submenu_) submenu_ = std::make_unique<FakeNativeMenu>(ui_, name_ + ".DropDownItems");
  return *submenu_;
}

class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(RecordingUi& ui) : ui_(ui) {}
  bool is_available() const override {
    ui_.check_ui_thread("TrayIcon.is_available");
    return ui_.tray_available();
  }
  std::string icon_name() const override {
    ui_.check_ui_thread("TrayIcon.icon_name");
    return icon_name_;
  }
  // Not part of the TrayIcon port and without a check or log line of its own;
  // FakeMainForm::set_tray_icon_state() does both before calling it.
  void set_icon_name(const std::string& name) { icon_name_ = name; }
  std::string tool_tip() const override {
    ui_.check_ui_thread("TrayIcon.tool_tip");
    return tool_tip_;
  }
  // Unlike the control setters, this leaves no log line, so a test has to read the text back
  // through tool_tip().
  void set_tool_tip(const std::string& text) override {
    ui_.check_ui_thread("TrayIcon.set_tool_tip");
    tool_tip_ = text;
  }
  void show_balloon_tip(int timeout_ms, const std::string& title, const std::string& text, ToolTipIcon icon) override {
    ui_.check_ui_thread("TrayIcon.show_balloon_tip");
    // The icon is logged as its numeric enum value, so reordering ToolTipIcon would change the
    // expected log lines.
    ui_.record(fmt::format("TrayIcon.show_balloon_tip({}, {}, {}, {})", timeout_ms, title, text, static_cast<int>(icon)));
  }
  void on_mouse_click(std::function<void(MouseButton)> handler) override {
    ui_.check_ui_thread("TrayIcon.on_mouse_click");
    click_ = std::move(handler);
  }
  void on_mouse_double_click(std::function<void(MouseButton)> handler) override {
    ui_.check_ui_thread("TrayIcon.on_mouse_double_click");
    double_click_ = std::move(handler);
  }
  void on_balloon_tip_clicked(std::function<void()> handler) override {
    ui_.check_ui_thread("TrayIcon.on_balloon_tip_clicked");
    balloon_clicked_ = std::move(handler);
  }
  void click_balloon_tip() override {
    ui_.check_ui_thread("TrayIcon.click_balloon_tip");
    if (balloon_clicked_) balloon_clicked_();
  }

 private:
  RecordingUi& ui_;
  std::string tool_tip_;
  std::string icon_name_;
  std::function<void(MouseButton)> click_;
  std::function<void(MouseButton)> double_click_;
  std::function<void()> balloon_clicked_;
};

template <typename Interface>
class FakeFormBase : public FakeControl<Interface> {
 public:
  // Forms start hidden, whereas other controls start visible by default. A form therefore has to
  // be shown with set_visible(true) before visible() returns true.
  FakeFormBase(RecordingUi& ui, std::string name) : FakeControl<Interface>(ui, std::move(name), false) {}

  std::string text() const override {
    this->check("text");
    return text_;
  }
  void set_text(const std::string& text) override {
    this->change("set_text", text);
    text_ = text;
  }
  bool show_in_taskbar() const override {
    this->check("show_in_taskbar");
    return show_in_taskbar_;
  }
  void set_show_in_taskbar(bool show) override {
    this->change("set_show_in_taskbar", flag(show));
    show_in_taskbar_ = show;
  }
  int opacity() const override {
    this->check("opacity");
    return opacity_;
  }
  void set_opacity(int opacity) override {
    this->change("set_opacity", std::to_string(opacity));
    // The log keeps the requested value and the state keeps the clamped one: set_opacity(150) logs
    // "set_opacity(150)", yet opacity() then returns 100.
    opacity_ = std::clamp(opacity, 0, 100);
  }
  int window_state() const override {
    this->check("window_state");
    return window_state_;
  }
  void set_window_state(int state) override {
    this->change("set_window_state", std::to_string(state));
    window_state_ = state;
  }
  // Leaves nothing but a log line, here with empty parentheses as in
  // "QuarnSyncMainForm.activate()"; visibility and window state do not change.
  void activate() override { this->change("activate", ""); }
  void focus() override { this->change("focus", ""); }
  void on_form_closing(std::function<void(FormClosingEvent&)> handler) override {
    this->check("on_form_closing");
    closing_handler_ = std::move(handler);
  }
  // Every attempt is logged, including one on a form that is already closed, but in that case the
  // closing handler is not asked again.
  void close(int reason) override {
    this->change("close", std::to_string(reason));
    if (closed_) return;
    // The handler receives the event by reference and vetoes the close by setting cancel. The form
    // then stays open and keeps its visibility, and a later close() asks again.
    FormClosingEvent closing{reason, false};
    if (closing_handler_) closing_handler_(closing);
    if (closing.cancel) return;
    // Set only after the handler has agreed, so is_closed() is still false while the handler runs.
    // Nothing in this class sets it back to false.
    closed_ = true;
    this->visible_ = false;
  }
  bool is_closed() const override {
    this->check("is_closed");
    return closed_;
  }

 protected:
  void set_visible_state(bool visible) override {
    // A closed form cannot be shown again. The request is ignored here, although set_visible() has
    // already logged it; hiding is still accepted.
    if (closed_ && visible) return;
    this->visible_ = visible;
  }

 private:
  std::string text_;
  bool show_in_taskbar_ = true;
  int opacity_ = 100;
  int window_state_ = FormWindowState::NORMAL;
  bool closed_ = false;
  std::function<void(FormClosingEvent&)> closing_handler_;
};

// The child controls are direct members, so the references handed out stay valid as long as the
// pane exists. Each child logs under its own name without the pane's, as in
// "CurrentStatusLabel.set_text(...)". The accessors themselves neither check the thread nor log;
// the calls made on the returned control do.
class FakeStatusPane final : public FakeControl<StatusPane> {
 public:
  explicit FakeStatusPane(RecordingUi& ui)
      : FakeControl(ui, "StatusPane"),
        toggle_(ui, "PauseResumeToggleButton"),
        link_(ui, "SyncEOLMessageLinkLabel"),
        panel_(ui, "SyncEOLMessageTableLayoutPanel"),
        status_(ui, "CurrentStatusLabel"),
        line_one_(ui, "CurrentStatusDescriptionLineOne"),
        line_two_(ui, "CurrentStatusDescriptionLineTwo"),
        problem_files_(ui, "ProblemFilesButton") {}
  ToggleButton& pause_resume_toggle_button() override { return toggle_; }
  LinkLabel& sync_eol_message_link_label() override { return link_; }
  Control& sync_eol_message_table_layout_panel() override { return panel_; }
  Label& current_status_label() override { return status_; }
  Label& current_status_description_line_one() override { return line_one_; }
  Label& current_status_description_line_two() override { return line_two_; }
  Button& problem_files_button() override { return problem_files_; }

 private:
  FakeToggleButton toggle_;
  FakeLinkLabel link_;
  FakePlainControl panel_;
  FakeLabel status_;
  FakeLabel line_one_;
  FakeLabel line_two_;
  FakeButton problem_files_;
};

// Some child names also occur elsewhere: "versionLabel" is used by the help pane too, and
// "UsernameLabel", "UserEmailLabel" and "QuarnDocumentsPathLabel" by the folder settings panel.
// Their log lines look identical, so a test that must tell them apart has to read the control's
// state.
class FakeSettingsPane final : public FakeControl<SettingsPane> {
 public:
  explicit FakeSettingsPane(RecordingUi& ui)
      : FakeControl(ui, "SettingsPane"),
        logout_(ui, "LogoutButton"),
        open_folder_(ui, "OpenFolderButton"),
        version_(ui, "versionLabel"),
        username_(ui, "UsernameLabel"),
        user_email_(ui, "UserEmailLabel"),
        account_type_(ui, "AccountTypeLabel"),
        path_(ui, "QuarnDocumentsPathLabel") {}
  Button& logout_button() override { return logout_; }
  Button& open_folder_button() override { return open_folder_; }
  Label& version_label() override { return version_; }
  Label& username_label() override { return username_; }
  Label& user_email_label() override { return user_email_; }
  Label& account_type_label() override { return account_type_; }
  Label& quarn_documents_path_label() override { return path_; }

 private:
  FakeButton logout_;
  FakeButton open_folder_;
  FakeLabel version_;
  FakeLabel username_;
  FakeLabel user_email_;
  FakeLabel account_type_;
  FakeLabel path_;
};

class FakeHelpPane final : public FakeControl<HelpPane> {
 public:
  explicit FakeHelpPane(RecordingUi& ui)
      : FakeControl(ui, "HelpPane"),
        send_logs_(ui, "SendLogsButton"),
        get_help_(ui, "GetHelpButton"),
        learn_more_(ui, "LearnMoreButton"),
        version_(ui, "versionLabel") {}
  Button& send_logs_button() override { return send_logs_; }
  Button& get_help_button() override { return get_help_; }
  Button& learn_more_button() override { return learn_more_; }
  Label& version_label() override { return version_; }

 private:
  FakeButton send_logs_;
  FakeButton get_help_;
  FakeButton learn_more_;
  FakeLabel version_;
};

class FakeWelcomeView final : public FakeControl<WelcomeView> {
 public:
  explicit FakeWelcomeView(RecordingUi& ui)
      : FakeControl(ui, "welcomeViewUserControl"),
        welcome_(ui, "welcomeLabel"),
        start_(ui, "startSyncingButton"),
        customize_(ui, "customizeFolderSettingsButton"),
        sync_folder_(ui, "syncFolderLabel") {}
  Label& welcome_label() override { return welcome_; }
  Button& start_syncing_button() override { return start_; }
  Button& customize_folder_settings_button() override { return customize_; }
  Label& sync_folder_label() override { return sync_folder_; }

 private:
  FakeLabel welcome_;
  FakeButton start_;
  FakeButton customize_;
  FakeLabel sync_folder_;
};

class FakeFolderSettingsPanel final : public FakeControl<FolderSettingsPanel> {
 public:
  explicit FakeFolderSettingsPanel(RecordingUi& ui)
      : FakeControl(ui, "FolderSettingsPanel"),
        select_(ui, "SelectFolderButton"),
        back_(ui, "BackButton"),
        continue_(ui, "ContinueButton"),
        path_(ui, "QuarnDocumentsPathLabel"),
        username_(ui, "UsernameLabel"),
        user_email_(ui, "UserEmailLabel") {}
  Button& select_folder_button() override { return select_; }
  Button& back_button() override { return back_; }
  Button& continue_button() override { return continue_; }
  Label& quarn_documents_path_label() override { return path_; }
  Label& username_label() override { return username_; }
  Label& user_email_label() override { return user_email_; }

 private:
  FakeButton select_;
  FakeButton back_;
  FakeButton continue_;
  FakeLabel path_;
  FakeLabel username_;
  FakeLabel user_email_;
};

class FakeProblemFilesGrid final : public FakeControl<ProblemFilesGrid> {
 public:
  explicit FakeProblemFilesGrid(RecordingUi& ui) : FakeControl(ui, "problemFilesGridView") {}
  int row_height() const override {
    check("row_height");
    return row_height_;
  }
  void set_row_height(int height) override {
    change("set_row_height", std::to_string(height));
    row_height_ = height;
  }
  void set_rows(std::vector<ProblemFileTableRow> rows) override {
    // Only the number of rows is logged, not their contents. The size has to be read before the
    // rows are moved away on the next line.
    change("set_rows", std::to_string(rows.size()));
    rows_ = std::move(rows);
  }
  std::vector<ProblemFileTableRow> rows() const override {
    check("rows");
    return rows_;
  }
  void on_cell_content_click(std::function<void(int, int)> handler) override {
    check("on_cell_content_click");
    click_ = std::move(handler);
  }
  void on_cell_tool_tip_text_needed(std::function<std::string(int, int)> provider) override {
    check("on_cell_tool_tip_text_needed");
    provider_ = std::move(provider);
  }
  void click_cell_content(int column, int row) override {
    check("click_cell_content");
    // Clicks outside the grid are dropped, as are clicks on a disabled or hidden grid, so the
    // handler gets only indexes that exist at the time of the click.
    if (inside(column, row) && clickable() && click_) click_(column, row);
  }
  std::string cell_tool_tip_text(int column, int row) override {
    check("cell_tool_tip_text");
    // Without a provider, or for a cell outside the grid, the result is an empty string. Unlike a
    // click, the lookup does not require the grid to be enabled or visible.
    return inside(column, row) && provider_ ? provider_(column, row) : "";
  }

 private:
  // Accepts columns 0 to 3 and the rows last passed to set_rows(). With two rows, cell (3, 1) is
  // inside, while (4, 0), (0, 2) and (-1, 0) are not.
  bool inside(int column, int row) const {
    return column >= 0 && column < 4 && row >= 0 && row < static_cast<int>(rows_.size());
  }
  int row_height_ = 30;
  std::vector<ProblemFileTableRow> rows_;
  std::function<void(int, int)> click_;
  std::function<std::string(int, int)> provider_;
};

class FakeProblemFilesForm final : public FakeFormBase<ProblemFilesForm> {
 public:
  explicit FakeProblemFilesForm(RecordingUi& ui)
      : FakeFormBase(ui, "m_ProblemFilesForm"),
        grid_(ui),
        retry_(ui, "retryButton"),
        show_dependencies_(ui, "showDependencies"),
        spinner_(ui, "spinnerImage"),
        attempting_(ui, "attemptingToSyncLabel") {}
  ProblemFilesGrid& problem_files_grid_view() override { return grid_; }
  Button& retry_button() override { return retry_; }
  ToggleButton& show_dependencies() override { return show_dependencies_; }
  Control& spinner_image() override { return spinner_; }
  Label& attempting_to_sync_label() override { return attempting_; }

 private:
  FakeProblemFilesGrid grid_;
  FakeButton retry_;
  FakeToggleButton show_dependencies_;
  FakePlainControl spinner_;
  FakeLabel attempting_;
};

class FakeEolDialogForm final : public FakeFormBase<EolDialogForm> {
 public:
  explicit FakeEolDialogForm(RecordingUi& ui)
      : FakeFormBase(ui, "m_EolDialogForm"),
        title_(ui, "titleLabel"),
        link_(ui, "linkLabel"),
        action_(ui, "actionButton"),
        close_(ui, "closeButton") {}
  Label& title_label() override { return title_; }
  LinkLabel& link_label() override { return link_; }
  Button& action_button() override { return action_; }
  Button& close_button() override { return close_; }
  // The two parts are joined differently for the log and for the state: "Hello" and "world" log
  // "format_body_text(Hello, world)", while body_text() returns "Hello world".
  void format_body_text(const std::string& introduction, const std::string& body) override {
    change("format_body_text", introduction + ", " + body);
    body_text_ = introduction + " " + body;
  }
  std::string body_text() const override {
    check("body_text");
    return body_text_;
  }
  void resize_form_to_fit_contents() override { change("resize_form_to_fit_contents", ""); }

 private:
  FakeLabel title_;
  FakeLinkLabel link_;
  FakeButton action_;
  FakeButton close_;
  std::string body_text_;
};

// Builds the whole tree of panes, tray objects and secondary forms at once, all sharing the same
// log. The problem files form and the dialog form are therefore present from the start, hidden,
// and are shown and closed rather than created on demand. They also close independently of the
// main form.
class FakeMainForm final : public FakeFormBase<MainForm> {
 public:
  FakeMainForm(RecordingUi& ui, std::function<void()> quit_action)
      : FakeFormBase(ui, "QuarnSyncMainForm"),
        status_button_(ui, "StatusButton"),
        settings_button_(ui, "SettingsButton"),
        help_button_(ui, "HelpButton"),
        nib_(ui, "toolbarNib"),
        toolstrip_(ui, "TopToolstrip"),
        shadow_(ui, "ShadowLineBottom"),
        status_pane_(ui),
        settings_pane_(ui),
        help_pane_(ui),
        welcome_(ui),
        folder_settings_(ui),
        tray_icon_(ui),
        tray_menu_(ui, "trayMenu"),
        problem_files_(ui),
        eol_dialog_(ui),
        quit_action_(std::move(quit_action)) {}

  ToolStripButton& status_button() override { return status_button_; }
  ToolStripButton& settings_button() override { return settings_button_; }
  ToolStripButton& help_button() override { return help_button_; }
  PositionedControl& toolbar_nib() override { return nib_; }
  NotchLocations notch_locations() const override {
    check("notch_locations");
    // Fixed positions, 80 apart, so tests that place the toolbar nib get the same numbers on every
    // platform.
    return {24, 104, 184};
  }
  Control& top_toolstrip() override { return toolstrip_; }
  Control& shadow_line_bottom() override { return shadow_; }
  StatusPane& status_pane() override { return status_pane_; }
  SettingsPane& settings_pane() override { return settings_pane_; }
  HelpPane& help_pane() override { return help_pane_; }
  WelcomeView& welcome_view_user_control() override { return welcome_; }
  FolderSettingsPanel& folder_settings_panel() override { return folder_settings_; }
  TrayIcon& tray_icon() override { return tray_icon_; }
  NativeMenu& tray_menu() override { return tray_menu_; }
  // Logged as a call on the main form, then passed to the tray icon so that icon_name() reports
  // the same value.
  void set_tray_icon_state(const std::string& icon_name) override {
    change("set_tray_icon_state", icon_name);
    tray_icon_.set_icon_name(icon_name);
  }
  ProblemFilesForm& problem_files_form() override { return problem_files_; }
  EolDialogForm& eol_dialog_form() override { return eol_dialog_; }

 private:
  FakeToolStripButton status_button_;
  FakeToolStripButton settings_button_;
  FakeToolStripButton help_button_;
  FakePositionedControl nib_;
  FakePlainControl toolstrip_;
  FakePlainControl shadow_;
  FakeStatusPane status_pane_;
  FakeSettingsPane settings_pane_;
  FakeHelpPane help_pane_;
  FakeWelcomeView welcome_;
  FakeFolderSettingsPanel folder_settings_;
  FakeTrayIcon tray_icon_;
  FakeNativeMenu tray_menu_;
  FakeProblemFilesForm problem_files_;
  FakeEolDialogForm eol_dialog_;
  std::function<void()> quit_action_;
};

class FakeMsgBox final : public MsgBox {
 public:
  FakeMsgBox(RecordingUi& ui, std::string text, std::string caption)
      : ui_(ui), text_(std::move(text)), caption_(std::move(caption)) {}
  void set_buttons(const std::vector<std::string>& labels, const std::vector<int>& results) override {
    ui_.check_ui_thread("MsgBox.set_buttons");
    // Labels and results are parallel lists, and show_dialog() uses a label's position to index
    // the results.
    quarn_assert(labels.size() == results.size(), "MsgBox buttons need one result per label");
    ui_.record(fmt::format("MsgBox.set_buttons([{}], [{}])", fmt::join(labels, ", "), fmt::join(results, ", ")));
    labels_ = labels;
    results_ = results;
  }
  void set_no_default_button() override {
    ui_.check_ui_thread("MsgBox.set_no_default_button");
    ui_.record("MsgBox.set_no_default_button()");
  }
  void set_checkbox(const std::string& text) override {
    ui_.check_ui_thread("MsgBox.set_checkbox");
    ui_.record(fmt::format("MsgBox.set_checkbox({})", text));
    checkbox_ = text;
  }
  void set_icon(Icon icon) override {
    ui_.check_ui_thread("MsgBox.set_icon");
    ui_.record(fmt::format("MsgBox.set_icon({})", static_cast<int>(icon)));
  }
  // Does not block: it logs the call, takes the next scripted answer and turns it into a result.
  // With labels "Yes" and "No" and results 10 and 20, the scripted answer "No" is found at index 1
  // and returns 20.
  int show_dialog(Form* owner) override {
    ui_.check_ui_thread("MsgBox.show_dialog");
    ui_.record(fmt::format("MsgBox.show_dialog({}, {}, {})", caption_, text_, owner != nullptr ? "owned" : "unowned"));
    RecordingUi::DialogAnswer answer = ui_.take_dialog_answer(text_);
    // A scripted tick counts only if set_checkbox() was called on this box. It is stored before
    // the early return below, so checkbox_checked() also holds for a box that was closed without a
    // button.
    checked_ = answer.check_box && checkbox_.has_value();
    // An answer without a label stands for closing the box without pressing a button.
    if (!answer.button_label) return kClosed;
    // The label must match exactly; with duplicate labels the first one wins.
    auto found = std::find(labels_.begin(), labels_.end(), *answer.button_label);
    quarn_assert(found != labels_.end(), "The dialog has no button {}", *answer.button_label);
    std::size_t index = static_cast<std::size_t>(found - labels_.begin());
    // The second button cannot be pressed while the box is checked.
    quarn_assert(!(checked_ && index == 1), "The second button is disabled while the box is checked");
    return results_[index];
  }
  bool checkbox_checked() const override {
    ui_.check_ui_thread("MsgBox.checkbox_checked");
    return checked_;
  }

 private:
  RecordingUi& ui_;
  std::string text_;
  std::string caption_;
  std::vector<std::string> labels_;
  std::vector<int> results_;
  std::optional<std::string> checkbox_;
  bool checked_ = false;
};

}  // namespace

// The constructing thread becomes the UI thread for the lifetime of the object, so a test must
// create it on the same thread that later calls run() or process_events().
RecordingUi::RecordingUi() : ui_thread_(std::this_thread::get_id()) {
  // The scheduler only queues the call and wakes a waiting run(). It has no UI-thread check and
  // takes the mutex, so other threads can hand work over through it. It captures this, which ties
  // it to the address of this object.
  scheduler_ = [this](Dispatcher::Call call) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
    queued_.notify_all();
  };
  // Created last because it is built from the thread id and the scheduler set above.
  dispatcher_ = std::make_unique<Dispatcher>(ui_thread_, scheduler_);
}

RecordingUi::~RecordingUi() {
  // The dispatcher is closed before the mutex is taken, since the scheduler it was given locks
  // that same mutex. Calls still queued afterwards are discarded without being run.
  dispatcher_->close();
  std::lock_guard lock(mutex_);
  queue_.clear();
}

void RecordingUi::check_ui_thread(const std::string& operation) const {
  quarn_assert(std::this_thread::get_id() == ui_thread_, "UI port call {} made off the UI thread", operation);
}

void RecordingUi::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::size_t RecordingUi::queued_calls() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// Returns a copy taken under the lock, so the caller can examine it while other calls are still
// being recorded.
std::vector<std::string> RecordingUi::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingUi::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Answers are used in the order they were added, one per dialog shown. Passing no label scripts a
// dialog that is closed without pressing a button.
void RecordingUi::answer_next_dialog(std::optional<std::string> button_label, bool check_box) {
  std::lock_guard lock(mutex_);
  answers_.push_back({std::move(button_label), check_box});
}

RecordingUi::DialogAnswer RecordingUi::take_dialog_answer(const std::string& dialog) {
  std::lock_guard lock(mutex_);
  // An unexpected dialog fails here instead of getting a default result. The dialog text serves
  // only to identify it in the message; answers are not matched to dialogs by text.
  quarn_assert(!answers_.empty(), "No answer is scripted for the dialog {}", dialog);
  DialogAnswer answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::unique_ptr<MainForm> RecordingUi::create_main_form(std::function<void()> quit_action) {
  check_ui_thread("create_main_form");
  record("create_main_form()");
  return std::make_unique<FakeMainForm>(*this, std::move(quit_action));
}

// Creation itself is not logged; the text and caption appear in the log once show_dialog() is
// called.
std::unique_ptr<MsgBox> RecordingUi::create_msg_box(const std::string& text, const std::string& caption) {
  check_ui_thread("create_msg_box");
  return std::make_unique<FakeMsgBox>(*this, text, caption);
}

void RecordingUi::answer_next_open_dialog(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  open_dialog_answers_.push_back(std::move(paths));
}

int RecordingUi::open_dialogs_shown() const {
  std::lock_guard lock(mutex_);
  return open_dialogs_shown_;
}

std::vector<std::string> RecordingUi::show_open_dialog(Form*, int mode, const std::string& description) {
  check_ui_thread("show_open_dialog");
  // Recorded before the lock below is taken, because record() locks the same mutex.
  record(fmt::format("OpenDialog.show({}, {})", mode, description));
  std::lock_guard lock(mutex_);
  // Counted before the check for an answer, so open_dialogs_shown() includes a dialog for which
  // nothing was scripted.
  ++open_dialogs_shown_;
  quarn_assert(!open_dialog_answers_.empty(), "No answer is scripted for the open dialog");
  std::vector<std::string> paths = std::move(open_dialog_answers_.front());
  open_dialog_answers_.pop_front();
  return paths;
}

// Runs queued calls in order until the queue is empty, including those added while it runs. A call
// that always queues another would therefore keep it from returning. It takes no notice of a
// pending quit().
void RecordingUi::process_events() {
  check_ui_thread("process_events");
  for (;;) {
    Dispatcher::Call call;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run outside the locked block, because the call may record UI changes or schedule more work,
    // and both lock the mutex.
    call();
  }
}

// Models the application's event loop: it runs the startup function, then alternates between
// draining the queue and sleeping until there is work or a quit code.
int RecordingUi::run(std::function<void()> on_startup) {
  check_ui_thread("run");
  {
    std::lock_guard lock(mutex_);
    // Cleared before startup, so a code left by an earlier run() does not end this one, while a
    // quit() made inside on_startup is kept.
    quit_code_.reset();
  }
  if (on_startup) on_startup();
  for (;;) {
    process_events();
    std::unique_lock lock(mutex_);
    // The predicate is evaluated under the lock before sleeping, so work queued or a quit
    // requested since process_events() returned is not missed.
    queued_.wait(lock, [this] { return !queue_.empty() || quit_code_.has_value(); });
    // Leaves only once the queue is empty, so work queued before the quit still runs. If
    // on_startup queues two calls and then calls quit(3), both run before 3 is returned. With
    // calls still waiting, the loop goes round again.
    if (quit_code_ && queue_.empty()) return *quit_code_;
  }
}

// Only stores the code and returns, so the caller carries on and run() ends later. If it is called
// several times before run() returns, the last code wins.
void RecordingUi::quit(int exit_code) {
  check_ui_thread("quit");
  std::lock_guard lock(mutex_);
  quit_code_ = exit_code;
  queued_.notify_all();
}

}  // namespace quarn::ui::testing
