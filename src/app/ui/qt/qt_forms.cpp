/*
 * Implements the program's abstract forms, panes, tray icon, message box and file dialog with Qt
 * widgets. Each form owns a top-level window and passes close requests to its closing handler; the
 * main form also owns the pane stack, the tray menu and icon, and the two dialog forms. Small
 * helpers parent, name and lay out a widget before a wrapper takes it, so the order of the members
 * settles layout, initialization and lifetime together. Tray clicks and balloons travel through
 * Qt's icon or through D-Bus, but end in the same handlers.
 */
#include "app/ui/qt/qt_forms.h"

#include <QAbstractTableModel>
#include <QButtonGroup>
#include <QCheckBox>
#include <QMainWindow>
#include <QStackedWidget>
#include <QTableView>
#include <QToolBar>
#include <QFileDialog>
#include <QFormLayout>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <QPointer>

#include <algorithm>
#include <utility>

#include "app/ui/qt/qt_controls.h"
#include "app/ui/qt/qt_desktop_notifications.h"
#include "app/ui/qt/qt_icons.h"
#include "app/ui/qt/qt_status_notifier_item.h"
#include "app/ui/ui_utils.h"

namespace quarn::ui::qt {

namespace {

// The top-level widget of a form (a plain widget, or the main form's main window with its tool bar
// and central stack of panes): reports the user's close requests to the form.
template <typename Base>
class CloseReportingWidget final : public Base {
 public:
  explicit CloseReportingWidget(const char* object_name) {
    this->setObjectName(QString::fromLatin1(object_name));
    // Takes the window out of Qt's rule that ends the application when its last window closes, so
    // the program can go on with no window shown.
    this->setAttribute(Qt::WA_QuitOnClose, false);
  }
  std::function<void(QCloseEvent*)> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override {
    // The handler answers through the event: accepting it lets the window close, ignoring it keeps
    // the window open.
    if (on_close) {
      on_close(event);
    } else {
      event->accept();
    }
  }
};
using FormWidget = CloseReportingWidget<QWidget>;
using MainWindowWidget = CloseReportingWidget<QMainWindow>;

// Returns the widget with its own type, so that a member initializer can create, place and wrap it
// in one expression. The parent owns the widget from here on. A null `layout` leaves the placing
// to the caller: form rows, stack pages and the tool bar's nib are placed in other ways.
template <typename W>
W* add(QWidget* parent, QLayout* layout, const char* object_name, W* widget) {
  widget->setParent(parent);
  widget->setObjectName(QString::fromLatin1(object_name));
  if (layout != nullptr) layout->addWidget(widget);
  return widget;
}

QLabel* add_label(QWidget* parent, QLayout* layout, const char* name) {
  return add(parent, layout, name, new QLabel);
}

QPushButton* add_button(QWidget* parent, QLayout* layout, const char* name) {
  return add(parent, layout, name, new QPushButton);
}

// A field shown with its caption, in the form layout `*fields` (made below `layout` on first use).
QLabel* add_field(QWidget* parent, QVBoxLayout* layout, QFormLayout** fields, const char* caption, const char* name) {
  // Rows added through the same `fields` variable share one form layout, which sits where the
  // first of them was added. In the settings pane, "Sync folder:" therefore joins "Name:" and
  // "Email:" above the account type label, although its row is made after that label.
  if (*fields == nullptr) {
    *fields = new QFormLayout;
    layout->addLayout(*fields);
  }
  QLabel* field = add(parent, nullptr, name, new QLabel);
  field->setTextInteractionFlags(Qt::TextSelectableByMouse);
  (*fields)->addRow(QString::fromUtf8(caption), field);
  return field;
}

// A row of widgets side by side below `layout`.
QHBoxLayout* add_row(QVBoxLayout* layout, QHBoxLayout** row) {
  *row = new QHBoxLayout;
  layout->addLayout(*row);
  // Returned as well as stored, so that one initializer can make the row while placing its first
  // widget and the next can add to it through the stored pointer.
  return *row;
}

// A pane: a container widget with a vertical layout.
QWidget* add_pane(QWidget* parent, QLayout* layout, const char* name, QVBoxLayout** pane_layout) {
  QWidget* pane = add(parent, layout, name, new QWidget);
  *pane_layout = new QVBoxLayout(pane);
  // The layout goes out through `pane_layout` because the callers make the pane in their
  // base-class initializer and need its layout in the member initializers that follow.
  return pane;
}

// The window handling shared by every form.
template <typename Interface, typename Window = FormWidget>
class QtFormBase : public Interface {
 public:
  explicit QtFormBase(const char* object_name) : root_(std::make_unique<Window>(object_name)) {
    // The user's way of closing a form: the handler is asked with USER_CLOSING and may cancel,
    // which leaves the window open. Without a handler the close goes through. Closing is final,
    // since nothing sets `closed_` back to false.
    root_->on_close = [this](QCloseEvent* event) {
      // A form that is already closed accepts a further close event without asking the handler a
      // second time.
      if (closed_) {
        event->accept();
        return;
      }
      FormClosingEvent closing{CloseReason::USER_CLOSING, false};
      if (closing_handler_) closing_handler_(closing);
      if (closing.cancel) {
        event->ignore();
      } else {
        closed_ = true;
        event->accept();
      }
    };
  }

  Window* root() const { return root_.get(); }

  std::string object_name() const override { return s(root_->objectName()); }
  bool enabled() const override { return root_->isEnabled(); }
  void set_enabled(bool enabled) override { root_->setEnabled(enabled); }
  bool visible() const override { return root_->isVisible(); }
  void set_visible(bool visible) override {
    // Showing a closed form again does nothing; hiding it is still let through.
    if (closed_ && visible) return;
    root_->setVisible(visible);
  }
  std::string text() const override { return s(root_->windowTitle()); }
  void set_text(const std::string& text) override { root_->setWindowTitle(q(text)); }
  bool show_in_taskbar() const override { return show_in_taskbar_; }
  void set_show_in_taskbar(bool show) override {
    if (show == show_in_taskbar_) return;
    show_in_taskbar_ = show;
    // Qt hides a window when its flags change, so the visibility is read beforehand and a window
    // that was showing is shown again. The early return above spares an unchanged setting this
    // flicker.
    bool was_visible = root_->isVisible();
    root_->setWindowFlag(Qt::Tool, !show);
    if (was_visible) root_->show();
  }
  int opacity() const override { return opacity_; }
  void set_opacity(int opacity) override {
    // A percentage held within 0 to 100: 150 is stored as 100 and -5 as 0, while 40 reaches Qt as
    // 0.4.
    opacity_ = std::clamp(opacity, 0, 100);
    root_->setWindowOpacity(opacity_ / 100.0);
  }
  int window_state() const override { return window_state_; }
  void set_window_state(int state) override {
    // window_state() returns this stored value, so it tells the state last set by the program, not
    // one the user reached with the window's own buttons. A state other than MINIMIZED or
    // MAXIMIZED gives a normal window.
    window_state_ = state;
    root_->setWindowState(state == FormWindowState::MINIMIZED   ? Qt::WindowMinimized
                          : state == FormWindowState::MAXIMIZED ? Qt::WindowMaximized
                                                                : Qt::WindowNoState);
  }
  void activate() override {
    // Raising changes the stacking order alone, so the keyboard focus has to be asked for
    // separately.
    root_->raise();
    root_->activateWindow();
  }
  void focus() override { root_->setFocus(); }
  void on_form_closing(std::function<void(FormClosingEvent&)> handler) override { closing_handler_ = std::move(handler); }
  // The program's way of closing a form: the handler sees the caller's reason and may still
  // cancel. The window is then hidden rather than sent a close event, so the handler is asked once
  // for each close. Calling this on a closed form does nothing.
  void close(int reason) override {
    if (closed_) return;
    FormClosingEvent closing{reason, false};
    if (closing_handler_) closing_handler_(closing);
    if (closing.cancel) return;
    closed_ = true;
    root_->hide();
  }
  bool is_closed() const override { return closed_; }

 protected:
  // Since it sits in the base class, the window is destroyed after the members of the derived
  // forms, whose wrappers point at widgets inside it.
  std::unique_ptr<Window> root_;

 private:
  bool closed_ = false;
  bool show_in_taskbar_ = true;
  int opacity_ = 100;
  int window_state_ = FormWindowState::NORMAL;
  std::function<void(FormClosingEvent&)> closing_handler_;
};

// The panes of the main window share one place, a stacked widget: the page shown is the one set
// visible last of those that are (a blank page when none is).
class StackPages {
 public:
  explicit StackPages(QStackedWidget* stack) : stack_(stack), blank_(new QWidget) {
    blank_->setObjectName(QStringLiteral("BlankPane"));
    // QStackedWidget makes the first page it receives the current one, so the blank page shows
    // until a pane is set visible.
    stack_->addWidget(blank_);
  }
  void add(QWidget* page) { stack_->addWidget(page); }
  // A page counts as visible from the moment it is set so, even while a later page covers it.
  bool visible(QWidget* page) const { return std::find(shown_.begin(), shown_.end(), page) != shown_.end(); }
  void set_visible(QWidget* page, bool visible) {
    // Removing the page first means that setting it visible twice moves it to the end instead of
    // listing it twice. Showing A and then B gives [A, B] with B on screen; showing A again gives
    // [B, A] with A on screen; hiding A brings B back, and hiding B leaves the blank page.
    std::erase(shown_, page);
    if (visible) shown_.push_back(page);
    stack_->setCurrentWidget(shown_.empty() ? blank_ : shown_.back());
  }
  QStackedWidget* stack() const { return stack_; }

 private:
  QStackedWidget* stack_;
  QWidget* blank_;
  // The pages set visible, oldest first and without duplicates; the last one is on screen.
  std::vector<QWidget*> shown_;
};

// A pane on a page of the stack: shown and hidden through the stack.
template <typename Interface>
class QtStackPane : public QtControl<Interface> {
 public:
  // The pane keeps a reference to `pages`, which must outlive it: the main form declares its
  // StackPages ahead of the panes.
  QtStackPane(QWidget* page, StackPages& pages) : QtControl<Interface>(page), pages_(pages) { pages_.add(page); }
  // Asks the stack's list and not the widget, so a pane that was set visible counts as visible
  // even while the main window is hidden.
  bool visible() const override { return pages_.visible(this->widget()); }
  void set_visible(bool visible) override { pages_.set_visible(this->widget(), visible); }

 private:
  StackPages& pages_;
};

class QtStatusPane final : public QtStackPane<StatusPane> {
 public:
  // `pane` is a parameter merely to serve as a local variable: add_pane() fills it in the base
  // initializer, which runs first, and the member initializers then read it. Callers leave it at
  // its default. The widgets stand from top to bottom in the order in which the members are
  // declared. The other panes use the same device.
  QtStatusPane(StackPages& pages, QVBoxLayout* pane = nullptr)
      : QtStackPane(add_pane(pages.stack(), nullptr, "StatusPane", &pane), pages),
        current_status_label_(add_label(widget(), pane, "CurrentStatusLabel")),
        line_one_(add_label(widget(), pane, "CurrentStatusDescriptionLineOne")),
        line_two_(add_label(widget(), pane, "CurrentStatusDescriptionLineTwo")),
        toggle_(add_button(widget(), pane, "PauseResumeToggleButton")),
        problem_files_(add_button(widget(), pane, "ProblemFilesButton")),
        eol_panel_(add(widget(), pane, "SyncEOLMessageTableLayoutPanel", new QWidget)),
        eol_link_(add_label(eol_panel_.widget(), new QHBoxLayout(eol_panel_.widget()), "SyncEOLMessageLinkLabel")) {
    // The stretch takes up the spare height and so keeps the widgets together at the top.
    pane->addStretch(1);
  }

  ToggleButton& pause_resume_toggle_button() override { return toggle_; }
  LinkLabel& sync_eol_message_link_label() override { return eol_link_; }
  Control& sync_eol_message_table_layout_panel() override { return eol_panel_; }
  Label& current_status_label() override { return current_status_label_; }
  Label& current_status_description_line_one() override { return line_one_; }
  Label& current_status_description_line_two() override { return line_two_; }
  Button& problem_files_button() override { return problem_files_; }

 private:
  QtLabel current_status_label_;
  QtLabel line_one_;
  QtLabel line_two_;
  QtToggleButton toggle_;
  QtButton problem_files_;
  // Must stay ahead of `eol_link_`, whose initializer gives this panel a layout and puts the label
  // inside it. Hiding the panel therefore hides the link too.
  QtPlainControl eol_panel_;
  QtLinkLabel eol_link_;
};

class QtSettingsPane final : public QtStackPane<SettingsPane> {
 public:
  // `fields` starts null like `pane`: the username row makes the form layout, and the email and
  // sync folder rows find it there.
  QtSettingsPane(StackPages& pages, QVBoxLayout* pane = nullptr, QFormLayout* fields = nullptr)
      : QtStackPane(add_pane(pages.stack(), nullptr, "SettingsPane", &pane), pages),
        username_(add_field(widget(), pane, &fields, "Name:", "UsernameLabel")),
        user_email_(add_field(widget(), pane, &fields, "Email:", "UserEmailLabel")),
        account_type_(add_label(widget(), pane, "AccountTypeLabel")),
        path_(add_field(widget(), pane, &fields, "Sync folder:", "QuarnDocumentsPathLabel")),
        logout_(add_button(widget(), pane, "LogoutButton")),
        open_folder_(add_button(widget(), pane, "OpenFolderButton")),
        version_(add_label(widget(), pane, "versionLabel")) {
    pane->addStretch(1);
  }

  Button& logout_button() override { return logout_; }
  Button& open_folder_button() override { return open_folder_; }
  Label& version_label() override { return version_; }
  Label& username_label() override { return username_; }
  Label& user_email_label() override { return user_email_; }
  Label& account_type_label() override { return account_type_; }
  Label& quarn_documents_path_label() override { return path_; }

 private:
  QtLabel username_;
  QtLabel user_email_;
  QtLabel account_type_;
  QtLabel path_;
  QtButton logout_;
  QtButton open_folder_;
  QtLabel version_;
};

class QtHelpPane final : public QtStackPane<HelpPane> {
 public:
  QtHelpPane(StackPages& pages, QVBoxLayout* pane = nullptr)
      : QtStackPane(add_pane(pages.stack(), nullptr, "HelpPane", &pane), pages),
        send_logs_(add_button(widget(), pane, "SendLogsButton")),
        get_help_(add_button(widget(), pane, "GetHelpButton")),
        learn_more_(add_button(widget(), pane, "LearnMoreButton")),
        version_(add_label(widget(), pane, "versionLabel")) {}

  Button& send_logs_button() override { return send_logs_; }
  Button& get_help_button() override { return get_help_; }
  Button& learn_more_button() override { return learn_more_; }
  Label& version_label() override { return version_; }

 private:
  QtButton send_logs_;
  QtButton get_help_;
  QtButton learn_more_;
  QtLabel version_;
};

class QtWelcomeView final : public QtStackPane<WelcomeView> {
 public:
  QtWelcomeView(StackPages& pages, QVBoxLayout* pane = nullptr)
      : QtStackPane(add_pane(pages.stack(), nullptr, "welcomeViewUserControl", &pane), pages),
        welcome_(add_label(widget(), pane, "welcomeLabel")),
        sync_folder_(add_label(widget(), pane, "syncFolderLabel")),
        start_(add_button(widget(), pane, "startSyncingButton")),
        customize_(add_button(widget(), pane, "customizeFolderSettingsButton")) {
    // Set by property name, which works through the general widget pointer. A long folder path can
    // then break over several lines instead of widening the window.
    sync_folder_.widget()->setProperty("wordWrap", true);
    pane->addStretch(1);
  }

  Label& welcome_label() override { return welcome_; }
  Button& start_syncing_button() override { return start_; }
  Button& customize_folder_settings_button() override { return customize_; }
  Label& sync_folder_label() override { return sync_folder_; }

 private:
  QtLabel welcome_;
  QtLabel sync_folder_;
  QtButton start_;
  QtButton customize_;
};

class QtFolderSettingsPanel final : public QtStackPane<FolderSettingsPanel> {
 public:
  QtFolderSettingsPanel(StackPages& pages, QVBoxLayout* pane = nullptr, QFormLayout* fields = nullptr,
                        QHBoxLayout* buttons = nullptr)
      : QtStackPane(add_pane(pages.stack(), nullptr, "FolderSettingsPanel", &pane), pages),
        username_(add_field(widget(), pane, &fields, "Name:", "UsernameLabel")),
        user_email_(add_field(widget(), pane, &fields, "Email:", "UserEmailLabel")),
        path_(add_field(widget(), pane, &fields, "Sync folder:", "QuarnDocumentsPathLabel")),
        select_(add_button(widget(), pane, "SelectFolderButton")),
        back_(add_button(widget(), add_row(pane, &buttons), "BackButton")),
        continue_(add_button(widget(), buttons, "ContinueButton")) {
    pane->addStretch(1);
  }

  Button& select_folder_button() override { return select_; }
  Button& back_button() override { return back_; }
  Button& continue_button() override { return continue_; }
  Label& quarn_documents_path_label() override { return path_; }
  Label& username_label() override { return username_; }
  Label& user_email_label() override { return user_email_; }

 private:
  QtLabel username_;
  QtLabel user_email_;
  QtLabel path_;
  QtButton select_;
  // Must be initialized before `continue_`: this button's initializer creates the row, and the
  // next one reads the `buttons` pointer stored by it.
  QtButton back_;
  QtButton continue_;
};

// The rows of the problem-files grid as a table model: the name, the issue (short and long), the
// file type, the help link and the folder; the tooltip of a cell is asked of the program when the
// view wants it. The view shows the columns in another order than the model's (the model's indices
// are the ones the program's clicks and tooltips name).
class ProblemFilesModel final : public QAbstractTableModel {
 public:
  static constexpr int kColumns = 5;
  // The other three column indices come from ProblemFilesGrid. All five have to agree with the
  // order of the captions in `kHeaders`, as headerData() picks a caption by index.
  static constexpr int kIssueColumn = 1;
  static constexpr int kTypeColumn = 2;

  int rowCount(const QModelIndex& parent) const override {
    // In a flat table a valid parent is a cell, and cells have no children, so rows and columns
    // are reported for the invalid root index alone.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : kColumns; }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const kHeaders[kColumns] = {"Name", "Issue", "Type", "Help", "Folder"};
    return section >= 0 && section < kColumns ? QVariant(QString::fromLatin1(kHeaders[section])) : QVariant();
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // An index that is invalid or lies past the present rows gets an empty variant, so the vector
    // is not read out of bounds.
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const ProblemFileTableRow& row = rows_[static_cast<std::size_t>(index.row())];
    if (role == Qt::ToolTipRole) {
      if (!tool_tip_provider) return {};
      // An empty tip becomes an empty variant, which tells the view that the cell has no tooltip
      // at all.
      const QString tip = q(tool_tip_provider(index.column(), index.row()));
      return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    // The type cell has two parts: this icon, and the image name returned below as its text. An
    // image name other than "generic-folder" gets the theme's plain text-file icon.
    if (role == Qt::DecorationRole && index.column() == kTypeColumn) {
      return QIcon::fromTheme(row.image_name == "generic-folder" ? QStringLiteral("folder")
                                                                 : QStringLiteral("text-x-generic"));
    }
    // This merely paints the help cell like a link; the click itself is reported by the grid, from
    // the view's signal.
    if (role == Qt::ForegroundRole && index.column() == ProblemFilesGrid::kHelpLinkColumn) return QColor(Qt::blue);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
      case ProblemFilesGrid::kFileNameColumn:
        return q(row.file_name);
      case kIssueColumn:
        // The line break puts the long description below the short one, and the row grows to hold
        // both.
        return q(row.short_description + "\n" + row.long_description);
      case kTypeColumn:
        return q(row.image_name);
      case ProblemFilesGrid::kFolderColumn:
        return q(row.folder);
      // The other four columns have their own cases, so the help column is the one that ends here.
      // A row without a link shows no text in it, though a click on the cell is still reported.
      default:
        return row.link.empty() ? QString() : QStringLiteral("Help");
    }
  }

  void set_rows(std::vector<ProblemFileTableRow> rows) {
    // The rows have to change between these two calls: the reset tells the view to drop the
    // indices it holds and to ask afresh for the row count, texts and sizes.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  const std::vector<ProblemFileTableRow>& rows() const { return rows_; }

  // Takes the column first and then the row, the reverse of Qt's index(row, column). When it is
  // empty, cells have no tooltip.
  std::function<std::string(int, int)> tool_tip_provider;

 private:
  std::vector<ProblemFileTableRow> rows_;
};

class QtProblemFilesGrid final : public QtControl<ProblemFilesGrid> {
 public:
  QtProblemFilesGrid(QWidget* parent, QLayout* layout)
      : QtControl(add(parent, layout, "problemFilesGridView", new QTableView)),
        view_(static_cast<QTableView*>(widget())),
        model_(new ProblemFilesModel) {
    // setModel() does not take ownership, so the model is made a child of the view and is deleted
    // with it.
    model_->setParent(view_);
    view_->setModel(model_);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionMode(QAbstractItemView::NoSelection);
    view_->setWordWrap(true);
    // Cell text wraps instead of ending in an ellipsis, since the rows grow to fit it.
    view_->setTextElideMode(Qt::ElideNone);
    // Seen as: type, name, folder, issue, help. Every column but the issue is as wide as its text;
    // the issue takes the rest of the width and wraps, and each row is as tall as its issue.
    QHeaderView* header = view_->horizontalHeader();
    int visual_position = 0;
    for (int column : {ProblemFilesModel::kTypeColumn, ProblemFilesGrid::kFileNameColumn, ProblemFilesGrid::kFolderColumn,
                       ProblemFilesModel::kIssueColumn, ProblemFilesGrid::kHelpLinkColumn}) {
      // moveSection() counts in visual positions, and each move shifts other columns, so the
      // current position is looked up every time. The model's order 0 1 2 3 4 becomes 2 0 1 3 4
      // when the type column goes first; the name is then already second; moving the folder gives
      // 2 0 4 1 3, where the issue and the help link are in place.
      header->moveSection(header->visualIndex(column), visual_position++);
      header->setSectionResizeMode(column, column == ProblemFilesModel::kIssueColumn ? QHeaderView::Stretch
                                                                                     : QHeaderView::ResizeToContents);
    }
    view_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view_->verticalHeader()->hide();
    // The signal covers the whole cell, its empty space included. It carries model indices, so the
    // handler gets the same column number wherever that column is shown.
    QObject::connect(view_, &QTableView::clicked, view_, [this](const QModelIndex& index) {
      if (index.isValid() && click_handler_) click_handler_(index.column(), index.row());
    });
  }

  // The least height of a row: a row is as tall as its issue's text needs.
  int row_height() const override { return view_->verticalHeader()->minimumSectionSize(); }
  void set_row_height(int height) override { view_->verticalHeader()->setMinimumSectionSize(height); }
  void set_rows(std::vector<ProblemFileTableRow> rows) override { model_->set_rows(std::move(rows)); }
  std::vector<ProblemFileTableRow> rows() const override { return model_->rows(); }
  void on_cell_content_click(std::function<void(int, int)> handler) override { click_handler_ = std::move(handler); }
  void on_cell_tool_tip_text_needed(std::function<std::string(int, int)> provider) override {
    // Kept in the model and not in the grid, because the view asks the model for a tooltip when
    // the mouse rests on a cell.
    model_->tool_tip_provider = std::move(provider);
  }
  // Stands in for a mouse click. A cell outside the table is ignored, as is the call when
  // clickable() says no, so the handler receives a column and row that exist.
  void click_cell_content(int column, int row) override {
    if (!inside(column, row) || !clickable()) return;
    if (click_handler_) click_handler_(column, row);
  }
  std::string cell_tool_tip_text(int column, int row) override {
    if (!inside(column, row)) return "";
    // Goes through the model's tooltip role, so the result is the text that hovering would show.
    // Both a missing provider and an empty tip come out as an empty string.
    return s(model_->data(model_->index(row, column), Qt::ToolTipRole).toString());
  }

 private:
  bool inside(int column, int row) const {
    return column >= 0 && column < ProblemFilesModel::kColumns && row >= 0 &&
           row < static_cast<int>(model_->rows().size());
  }

  QTableView* view_;
  ProblemFilesModel* model_;
  std::function<void(int, int)> click_handler_;
};

class QtProblemFilesForm final : public QtFormBase<ProblemFilesForm> {
 public:
  QtProblemFilesForm()
      : QtFormBase("m_ProblemFilesForm"),
        control_(add(root(), new QVBoxLayout(root()), "problemFilesUserControl", new QWidget)),
        layout_(new QVBoxLayout(control_)),
        spinner_(add(control_, layout_, "spinnerImage", new QLabel)),
        attempting_(add_label(control_, layout_, "attemptingToSyncLabel")),
        grid_(control_, layout_),
        show_dependencies_(add(control_, layout_, "showDependencies", new QCheckBox)),
        retry_(add_button(control_, layout_, "retryButton")) {
    root()->resize(860, 420);
  }

  ProblemFilesGrid& problem_files_grid_view() override { return grid_; }
  Button& retry_button() override { return retry_; }
  ToggleButton& show_dependencies() override { return show_dependencies_; }
  Control& spinner_image() override { return spinner_; }
  Label& attempting_to_sync_label() override { return attempting_; }

 private:
  // The control and its layout must stay ahead of the wrappers below, whose widgets are created
  // inside them.
  QWidget* control_;
  QVBoxLayout* layout_;
  QtPlainControl spinner_;
  QtLabel attempting_;
  QtProblemFilesGrid grid_;
  QtToggleButton show_dependencies_;
  QtButton retry_;
};

class QtEolDialogForm final : public QtFormBase<EolDialogForm> {
 public:
  QtEolDialogForm()
      : QtFormBase("m_EolDialogForm"),
        control_(add(root(), new QVBoxLayout(root()), "eolDialogUserControl", new QWidget)),
        layout_(new QVBoxLayout(control_)),
        title_(add_label(control_, layout_, "titleLabel")),
        link_(add_label(control_, layout_, "linkLabel")),
        body_(add_label(control_, layout_, "bodyLabel")),
        action_(add_button(control_, layout_, "actionButton")),
        close_(add_button(control_, layout_, "closeButton")) {
    // Rich text is needed for the bold introduction, and is the reason why format_body_text() has
    // to escape its input.
    body_->setTextFormat(Qt::RichText);
    body_->setWordWrap(true);
  }

  Label& title_label() override { return title_; }
  LinkLabel& link_label() override { return link_; }
  Button& action_button() override { return action_; }
  Button& close_button() override { return close_; }
  void format_body_text(const std::string& introduction, const std::string& body) override {
    // The plain text is kept beside the label, so body_text() can return the introduction and body
    // joined by a space, without markup or escapes.
    body_text_ = introduction + " " + body;
    // Both parts are escaped because the label reads them as HTML: a body with "a < b" shows as
    // written and does not begin a tag. Passing both strings to one arg() call fills the two
    // places in a single pass, so a "%2" inside the introduction stays as it is and does not
    // receive the body.
    body_->setText(QStringLiteral("<b>%1</b> %2").arg(q(introduction).toHtmlEscaped(), q(body).toHtmlEscaped()));
  }
  std::string body_text() const override { return body_text_; }
  void resize_form_to_fit_contents() override { root()->adjustSize(); }

 private:
  QWidget* control_;
  QVBoxLayout* layout_;
  QtLabel title_;
  QtLinkLabel link_;
  // A bare label, not a wrapper like its neighbours, because it is set up and filled through
  // QLabel's own calls. The widget tree of the window owns it.
  QLabel* body_;
  QtButton action_;
  QtButton close_;
  std::string body_text_;
};

class QtTrayIcon final : public TrayIcon {
 public:
  // Where Qt's tray icon does not speak D-Bus itself, a second icon is made on the bus over the
  // same menu. Its activation counts as a left click and its secondary activation as a middle
  // click, as with Qt's icon below, and its registration callback decides anew which of the two
  // icons is shown.
  explicit QtTrayIcon(QMenu* menu)
      : dbus_item_(StatusNotifierItem::qt_tray_speaks_dbus()
                       ? nullptr
                       : std::make_unique<StatusNotifierItem>(menu, StatusNotifierItem::Handlers{
                                                                        .activate = [this] { clicked(MouseButton::Left); },
                                                                        .secondary_activate =
                                                                            [this] { clicked(MouseButton::Middle); },
                                                                        .registered = [this](bool) { show_one_icon(); },
                                                                    })) {
    icon_.setContextMenu(menu);
    QObject::connect(&icon_, &QSystemTrayIcon::activated, &icon_, [this](QSystemTrayIcon::ActivationReason reason) {
      switch (reason) {
        case QSystemTrayIcon::Trigger:
          clicked(MouseButton::Left);
          break;
        case QSystemTrayIcon::MiddleClick:
          clicked(MouseButton::Middle);
          break;
        case QSystemTrayIcon::DoubleClick:
          if (double_click_) double_click_(MouseButton::Left);
          break;
        // Among the reasons left out is the request for the context menu: Qt opens the menu set
        // above by itself.
        default:
          break;
      }
    });
    QObject::connect(&icon_, &QSystemTrayIcon::messageClicked, &icon_, [this] {
      if (balloon_clicked_) balloon_clicked_();
    });
  }

  // Either kind of notification area will do: one on the bus that has taken the item, or one that
  // Qt can use.
  bool is_available() const override { return on_the_bus() || QSystemTrayIcon::isSystemTrayAvailable(); }
  std::string icon_name() const override { return icon_name_; }
  // Shown once it has an image, whether or not a notification area is there yet: one that starts
  // later takes the icon in when it comes (an X11 one takes Qt's icon, one on the bus the item's).
  void set_icon_name(const std::string& name) {
    // Stored before show_one_icon() runs, since that method takes an empty name to mean that there
    // is no image yet.
    icon_name_ = name;
    const QIcon icon = status_icon(name);
    icon_.setIcon(icon);
    // Both icons get the new image, because the one on show can change whenever the item's
    // registration does.
    if (dbus_item_) dbus_item_->set_icon(icon, status_icon_theme_name(name));
    show_one_icon();
  }
  std::string tool_tip() const override { return s(icon_.toolTip()); }
  void set_tool_tip(const std::string& text) override {
    icon_.setToolTip(q(text));
    if (dbus_item_) dbus_item_->set_tool_tip(q(text));
  }

  void show_balloon_tip(int timeout_ms, const std::string& title, const std::string& text, ToolTipIcon icon) override {
    // The balloon also goes to the service while the D-Bus item holds the icon: Qt's icon is then
    // hidden and has no place to show one.
    if (on_the_bus() || !QSystemTrayIcon::isSystemTrayAvailable()) {
      // No notification area to hold a balloon: the desktop's notification service shows it.
      if (!notifications_) {
        // The handler is looked up when the click arrives, so one set or replaced after the first
        // balloon is still the one called.
        notifications_ = make_desktop_notifications([this] {
          if (balloon_clicked_) balloon_clicked_();
        });
      }
      // An error gives 2 and no icon gives 0, while information and warning both give 1.
      const int urgency = icon == ToolTipIcon::Error ? 2 : icon == ToolTipIcon::None ? 0 : 1;
      notifications_->notify(title, text, timeout_ms, urgency);
      return;
    }
    QSystemTrayIcon::MessageIcon message_icon = icon == ToolTipIcon::Info      ? QSystemTrayIcon::Information
                                                : icon == ToolTipIcon::Warning ? QSystemTrayIcon::Warning
                                                : icon == ToolTipIcon::Error   ? QSystemTrayIcon::Critical
                                                                               : QSystemTrayIcon::NoIcon;
    icon_.showMessage(q(title), q(text), message_icon, timeout_ms);
  }
  void on_mouse_click(std::function<void(MouseButton)> handler) override { click_ = std::move(handler); }
  void on_mouse_double_click(std::function<void(MouseButton)> handler) override { double_click_ = std::move(handler); }
  void on_balloon_tip_clicked(std::function<void()> handler) override { balloon_clicked_ = std::move(handler); }
  // Emits Qt's own signal, so a click made by the program takes the same connection as a click on
  // a real balloon.
  void click_balloon_tip() override { Q_EMIT icon_.messageClicked(); }

 private:
  // False without an item and also while the item is not registered. It is asked afresh on each
  // use, as registration can change while the program runs.
  bool on_the_bus() const { return dbus_item_ && dbus_item_->registered(); }
  void clicked(MouseButton button) {
    if (click_) click_(button);
  }
  // One icon for the user: the item's while a notification area on the bus has it, else Qt's
  // (once it has an image).
  void show_one_icon() {
    if (on_the_bus()) {
      icon_.hide();
    } else if (!icon_name_.empty() && !icon_.isVisible()) {
      icon_.show();
    }
  }

  // Made before Qt's icon: whether Qt's icons speak D-Bus is decided when the first is made.
  std::unique_ptr<StatusNotifierItem> dbus_item_;  // none where Qt's own icon is on the bus
  QSystemTrayIcon icon_;
  std::unique_ptr<DesktopNotifications> notifications_;  // made on the first balloon without a tray
  std::string icon_name_;
  // Each of these handlers may be empty, and is checked before every call.
  std::function<void(MouseButton)> click_;
  std::function<void(MouseButton)> double_click_;
  std::function<void()> balloon_clicked_;
};

// The main window: a tool bar of three checkable buttons (one checked at a time) with the notch
// under the active one, and a stack of panes in the middle, of which one shows at a time.
class QtMainForm final : public QtFormBase<MainForm, MainWindowWidget> {
 public:
  // The members are initialized in the order of their declaration: the tool bar and its buttons,
  // then the central widget with the stack, then the panes on it, then the tray menu and the icon
  // that uses it. The body can therefore rely on every widget being there; it joins the parts to
  // the window and sets their texts and shapes.
  explicit QtMainForm(std::function<void()> quit_action)
      : QtFormBase("QuarnSyncMainForm"),
        toolbar_widget_(new QToolBar),
        toolstrip_(toolbar_widget_),
        status_button_(add_tool_button("StatusButton")),
        settings_button_(add_tool_button("SettingsButton")),
        help_button_(add_tool_button("HelpButton")),
        nib_(add(toolbar_widget_, nullptr, "toolbarNib", new QFrame)),
        central_(new QWidget),
        central_layout_(new QVBoxLayout(central_)),
        shadow_(add(central_, central_layout_, "ShadowLineBottom", new QFrame)),
        stack_(add(central_, central_layout_, "MainStack", new QStackedWidget)),
        pages_(stack_),
        status_pane_(pages_),
        settings_pane_(pages_),
        help_pane_(pages_),
        welcome_(pages_),
        folder_settings_(pages_),
        tray_menu_widget_(std::make_unique<QMenu>()),
        tray_menu_(tray_menu_widget_.get()),
        tray_icon_(tray_menu_widget_.get()),
        quit_action_(std::move(quit_action)) {
    toolbar_widget_->setObjectName(QStringLiteral("TopToolstrip"));
    toolbar_widget_->setMovable(false);
    toolbar_widget_->setFloatable(false);
    // Without this, a right click on the bar opens QMainWindow's own menu, from which the user
    // could hide the bar.
    toolbar_widget_->setContextMenuPolicy(Qt::PreventContextMenu);
    // The tool bar and the central widget were made without a parent; these two calls give them to
    // the window, which deletes them with itself.
    root()->addToolBar(Qt::TopToolBarArea, toolbar_widget_);
    root()->setCentralWidget(central_);
    auto* group = new QButtonGroup(toolbar_widget_);
    // Checkable buttons are independent of one another until an exclusive group joins them:
    // checking one then unchecks the one before. The group is a child of the tool bar and goes
    // with it.
    group->setExclusive(true);
    for (QToolButton* button : tool_buttons_) group->addButton(button);
    tray_menu_widget_->setObjectName(QStringLiteral("trayMenu"));
    status_button_.set_text("Status");
    settings_button_.set_text("Settings");
    help_button_.set_text("Help");
    nib_.widget()->setFixedSize(12, 6);
    static_cast<QFrame*>(nib_.widget())->setFrameShape(QFrame::Box);
    // The nib is in no layout, so it stays where move() puts it. It starts at the status tab.
    nib_.widget()->move(NotchLocations{}.status_tab, 0);
    static_cast<QFrame*>(shadow_.widget())->setFrameShape(QFrame::HLine);
    // Room for a sync folder's path on one line.
    root()->resize(520, 360);
    // The platform's usual quit key runs the quit action given by the caller, not the close path
    // of this window, so the closing handler is not asked here. The shortcut works while the main
    // window is the active one.
    auto* quit = new QShortcut(QKeySequence::Quit, root());
    QObject::connect(quit, &QShortcut::activated, root(), [this] {
      if (quit_action_) quit_action_();
    });
  }

  ToolStripButton& status_button() override { return status_button_; }
  ToolStripButton& settings_button() override { return settings_button_; }
  ToolStripButton& help_button() override { return help_button_; }
  PositionedControl& toolbar_nib() override { return nib_; }
  // Horizontal places for the nib, 80 apart. They are constants and not measured from the buttons,
  // so a longer caption or another font moves a button without moving its notch.
  NotchLocations notch_locations() const override { return {24, 104, 184}; }
  Control& top_toolstrip() override { return toolstrip_; }
  Control& shadow_line_bottom() override { return shadow_; }
  StatusPane& status_pane() override { return status_pane_; }
  SettingsPane& settings_pane() override { return settings_pane_; }
  HelpPane& help_pane() override { return help_pane_; }
  WelcomeView& welcome_view_user_control() override { return welcome_; }
  FolderSettingsPanel& folder_settings_panel() override { return folder_settings_; }
  TrayIcon& tray_icon() override { return tray_icon_; }
  NativeMenu& tray_menu() override { return tray_menu_; }
  void set_tray_icon_state(const std::string& icon_name) override { tray_icon_.set_icon_name(icon_name); }
  ProblemFilesForm& problem_files_form() override { return problem_files_; }
  EolDialogForm& eol_dialog_form() override { return eol_dialog_; }

 private:
  // Runs from the member initializers, so it may touch only members declared before the buttons.
  // It also collects each button, which lets the constructor put them all in one exclusive group.
  QToolButton* add_tool_button(const char* name) {
    auto* button = new QToolButton;
    button->setObjectName(QString::fromLatin1(name));
    button->setCheckable(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    toolbar_widget_->addWidget(button);
    tool_buttons_.push_back(button);
    return button;
  }

  QToolBar* toolbar_widget_;
  // Must stay ahead of the three button wrappers: their initializers append to this vector, which
  // has to be constructed by then.
  std::vector<QToolButton*> tool_buttons_;
  QtPlainControl toolstrip_;
  QtToolStripButton status_button_;
  QtToolStripButton settings_button_;
  QtToolStripButton help_button_;
  QtPositionedControl nib_;
  QWidget* central_;
  QVBoxLayout* central_layout_;
  QtPlainControl shadow_;
  QStackedWidget* stack_;
  // Must come after `stack_`, which its constructor adds the blank page to, and before the panes,
  // which add themselves to it.
  StackPages pages_;
  QtStatusPane status_pane_;
  QtSettingsPane settings_pane_;
  QtHelpPane help_pane_;
  QtWelcomeView welcome_;
  QtFolderSettingsPanel folder_settings_;
  // QSystemTrayIcon does not take ownership of its menu, so the form owns it. It is declared
  // before the menu wrapper and the tray icon, which both point at it, and is thus destroyed after
  // them.
  std::unique_ptr<QMenu> tray_menu_widget_;
  QtNativeMenu tray_menu_;
  QtTrayIcon tray_icon_;
  // The two dialog forms are windows of their own without a Qt parent. They live and die as
  // members of this form, not as children of its window.
  QtProblemFilesForm problem_files_;
  QtEolDialogForm eol_dialog_;
  std::function<void()> quit_action_;
};

class QtMsgBox final : public MsgBox {
 public:
  QtMsgBox(const std::string& text, const std::string& caption) : box_(new QMessageBox) {
    box_->setObjectName(QStringLiteral("MsgBox"));
    box_->setText(q(text));
    box_->setWindowTitle(q(caption));
  }
  // An owner that went first has deleted the box with itself.
  ~QtMsgBox() override { delete box_.data(); }

  void set_buttons(const std::vector<std::string>& labels, const std::vector<int>& results) override {
    // The shorter list sets the number of buttons: three labels with two results give two buttons.
    for (std::size_t i = 0; i < labels.size() && i < results.size(); ++i) {
      // An action role: the box picks no accept button of its own as the default, so that only
      // the program chooses one (the first, unless set_no_default_button).
      QPushButton* button = box_->addButton(q(labels[i]), QMessageBox::ActionRole);
      // Object names count from 1, so the first button is "button1".
      button->setObjectName(QStringLiteral("button%1").arg(i + 1));
      buttons_.emplace_back(button, results[i]);
    }
    if (!buttons_.empty()) box_->setDefaultButton(buttons_.front().first);
  }
  void set_no_default_button() override {
    for (auto& [button, result] : buttons_) {
      // Push buttons in a dialog are auto-default unless told otherwise, and Qt would make one of
      // them the default when the box is shown. Both flags are cleared so that Enter does not pick
      // an answer by itself.
      button->setAutoDefault(false);
      button->setDefault(false);
    }
    box_->setDefaultButton(static_cast<QPushButton*>(nullptr));
  }
  void set_checkbox(const std::string& text) override {
    auto* check_box = new QCheckBox(q(text));
    check_box->setObjectName(QStringLiteral("checkbox"));
    box_->setCheckBox(check_box);
    // Ticking the checkbox disables the second button, and unticking it enables the button again;
    // with fewer than two buttons nothing happens. The list is read at the time of the click, so
    // set_buttons() may be called before or after this method.
    QObject::connect(check_box, &QCheckBox::toggled, box_.data(), [this](bool checked) {
      if (buttons_.size() > 1) buttons_[1].first->setEnabled(!checked);
    });
  }
  void set_icon(Icon icon) override {
    box_->setIcon(icon == Icon::Information ? QMessageBox::Information
                  : icon == Icon::Warning   ? QMessageBox::Warning
                  : icon == Icon::Error     ? QMessageBox::Critical
                                            : QMessageBox::NoIcon);
  }
  int show_dialog(Form* owner) override {
    QWidget* parent = owner != nullptr ? form_widget(owner) : nullptr;
    if (parent != nullptr) {
      // Without the Qt::Dialog flag, reparenting would turn the box into a plain child drawn
      // inside the owner. From here on the owner deletes the box if it goes first.
      box_->setParent(parent, Qt::Dialog);
    }
    // Room for lines of 80 characters, as the program wraps its questions.
    if (auto* label = box_->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
      // The label is found by the name Qt gives it inside QMessageBox; if it is not found, the box
      // just keeps its usual width. The factor of 84 leaves some slack over 80 characters: at an
      // average width of 7 pixels the label is at least 588 wide.
      label->setMinimumWidth(label->fontMetrics().averageCharWidth() * 84);
    }
    box_->exec();
    // exec() runs an event loop of its own, in which the owner can be destroyed and take the box
    // along. The button pointers are then dangling, so this return has to come before they are
    // compared.
    if (box_.isNull()) return kClosed;
    QAbstractButton* clicked = box_->clickedButton();
    for (auto& [button, result] : buttons_) {
      if (button == clicked) return result;
    }
    // Reached when no button was clicked, or when the button is not in the list, such as the OK
    // that Qt adds to a box without buttons.
    return kClosed;
  }
  bool checkbox_checked() const override {
    // False as well when no checkbox was set, or when the box went with its owner.
    return !box_.isNull() && box_->checkBox() != nullptr && box_->checkBox()->isChecked();
  }

 private:
  // Turns null by itself when the owner deletes the box, which makes the destructor's delete
  // harmless in that case and lets other methods test for it.
  QPointer<QMessageBox> box_;
  std::vector<std::pair<QPushButton*, int>> buttons_;
};

}  // namespace

// Finds the window behind an abstract form by trying the known classes in turn. A null form, or a
// class that is neither listed nor a QtRootedForm, gives null, and the callers then show their
// dialog without a parent. A new form class has to be added here or derive from QtRootedForm to
// own dialogs.
QWidget* form_widget(Form* form) {
  if (auto* main = dynamic_cast<QtMainForm*>(form)) return main->root();
  if (auto* problems = dynamic_cast<QtProblemFilesForm*>(form)) return problems->root();
  if (auto* eol = dynamic_cast<QtEolDialogForm*>(form)) return eol->root();
  if (auto* rooted = dynamic_cast<QtRootedForm*>(form)) return rooted->form_root();
  return nullptr;
}

std::unique_ptr<MainForm> make_main_form(std::function<void()> quit_action) {
  return std::make_unique<QtMainForm>(std::move(quit_action));
}

std::unique_ptr<MsgBox> make_msg_box(const std::string& text, const std::string& caption) {
  return std::make_unique<QtMsgBox>(text, caption);
}

// Blocks in an event loop of its own until the user answers. An empty list means that the dialog
// was cancelled or that its owner went away meanwhile.
std::vector<std::string> run_open_dialog(Form* owner, int mode, const std::string& description) {
  QPointer<QFileDialog> dialog = new QFileDialog(owner != nullptr ? form_widget(owner) : nullptr, q(description));
  dialog->setObjectName(QStringLiteral("OpenDialog"));
  // Folder mode is tested first and so wins over multiple selection: a mode that passes both tests
  // lets the user choose one directory.
  if (OpenDialogMode::is_folder_mode(mode)) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
  } else {
    dialog->setFileMode(OpenDialogMode::is_multiple_mode(mode) ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  const int result = dialog->exec();
  // An owner that went while the dialog ran has deleted the dialog with itself.
  if (dialog.isNull()) return {};
  std::vector<std::string> paths;
  if (result == QDialog::Accepted) {
    for (const QString& path : dialog->selectedFiles()) paths.push_back(s(path));
  }
  // Deleted at once and not left to the owner, which would keep each finished dialog until it was
  // destroyed itself; without an owner, nothing else would delete it. The chosen paths have been
  // copied out by now.
  delete dialog.data();
  return paths;
}

}  // namespace quarn::ui::qt
