#include "app/ui/qt/qt_ui_toolkit.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <deque>
#include <mutex>

#include <string>
#include <thread>
#include <vector>

#include "app/ui/qt/qt_forms.h"
#include "app/ui/qt/qt_icons.h"
#include "app/ui/qt/qt_sign_in_address_window.h"
#if QUARN_HAVE_WEBENGINE
#include "app/ui/qt/qt_login_view.h"
#endif
#include "desktop_utils/quarn_assert.h"
#include "os/clipboard.h"

namespace quarn::ui {

namespace {

// The calls queued for the UI thread. A call is handed over under this mutex, and the UI thread is
// then woken by a queued QMetaObject::invokeMethod of the waker's method by name, which carries no
// data of ours: Qt's own hand-over runs under locks that ThreadSanitizer cannot see (the Qt libraries
// are not instrumented), so everything that crosses threads crosses under `mutex`.
struct QueuedCalls {
  std::mutex mutex;  // guards calls
  std::deque<Dispatcher::Call> calls;
};

// Lives on the UI thread; runs the queued calls in order when woken.
class UiThreadWaker final : public QObject {
  Q_OBJECT

 public:
  explicit UiThreadWaker(std::shared_ptr<QueuedCalls> queue) : queue_(std::move(queue)) {}

  Q_INVOKABLE void run_queued_calls() {
    std::deque<Dispatcher::Call> calls;
    {
      std::lock_guard lock(queue_->mutex);
      calls.swap(queue_->calls);
    }
    for (Dispatcher::Call& call : calls) call();
  }

 private:
  std::shared_ptr<QueuedCalls> queue_;
};

class QtUiToolkit final : public UiToolkit {
 public:
  QtUiToolkit(int argc, char** argv) : arguments_(argv, argv + std::max(argc, 0)) {
    if (QApplication::instance() == nullptr) {
      // QApplication keeps references to the count and the vector for its whole life.
      for (std::string& argument : arguments_) argument_pointers_.push_back(argument.data());
      if (argument_pointers_.empty()) {
        arguments_.emplace_back("quarn-sync");
        argument_pointers_.push_back(arguments_.back().data());
      }
      argument_pointers_.push_back(nullptr);
      argc_ = static_cast<int>(argument_pointers_.size()) - 1;
#if QUARN_HAVE_WEBENGINE
      // The sign-in pane's browser shares the application's graphics contexts (set before the
      // application exists).
      QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#endif
      application_ = std::make_unique<QApplication>(argc_, argument_pointers_.data());
      QApplication::setQuitOnLastWindowClosed(false);
      // The desktop matches the windows to quarn-sync.desktop (its launcher icon and name).
      QGuiApplication::setDesktopFileName(QStringLiteral("quarn-sync"));
    }
    add_program_icon_paths();
    QApplication::setWindowIcon(application_icon());
    quarn_assert(QCoreApplication::instance()->thread() == QThread::currentThread(),
                 "The Qt toolkit must be made on the thread of the Qt application");
    queue_ = std::make_shared<QueuedCalls>();
    context_ = std::make_unique<UiThreadWaker>(queue_);
    QObject* context = context_.get();
    scheduler_ = [context, queue = queue_](Dispatcher::Call call) {
      {
        std::lock_guard lock(queue->mutex);
        queue->calls.push_back(std::move(call));
      }
      QMetaObject::invokeMethod(context, "run_queued_calls", Qt::QueuedConnection);
    };
    dispatcher_ = std::make_shared<Dispatcher>(std::this_thread::get_id(), scheduler_);
    install_clipboard();
  }

  ~QtUiToolkit() override {
    os::set_toolkit_clipboard({});
    // Calls queued for the context are discarded with it; waiting invokes are released.
    dispatcher_->close();
    context_.reset();
    std::deque<Dispatcher::Call> dropped;
    {
      std::lock_guard lock(queue_->mutex);
      dropped.swap(queue_->calls);
    }
  }

  Dispatcher& dispatcher() override { return *dispatcher_; }
  Dispatcher::Scheduler ui_thread_scheduler() override { return scheduler_; }

  std::unique_ptr<MainForm> create_main_form(std::function<void()> quit_action) override {
    return qt::make_main_form(std::move(quit_action));
  }
  std::unique_ptr<MsgBox> create_msg_box(const std::string& text, const std::string& caption) override {
    return qt::make_msg_box(text, caption);
  }

  std::vector<std::string> show_open_dialog(Form* owner, int mode, const std::string& description) override {
    return qt::run_open_dialog(owner, mode, description);
  }

  std::unique_ptr<LoginPane> create_login_pane() override {
#if QUARN_HAVE_WEBENGINE
    if (qt::web_engine_available()) return qt::make_login_pane();
#endif
    return nullptr;
  }
  std::unique_ptr<SignInAddressPane> create_sign_in_address_pane() override {
    return qt::make_sign_in_address_pane();
  }
  std::string embedded_browser_unavailable_reason() override {
#if QUARN_HAVE_WEBENGINE
    return qt::web_engine_unavailable_reason();
#else
    return "This build of Quarn Sync has no embedded browser.";
#endif
  }

  int run(std::function<void()> on_startup) override {
    if (on_startup) scheduler_(std::move(on_startup));
    return QApplication::exec();
  }
  void quit(int exit_code) override { QCoreApplication::exit(exit_code); }
  void process_events() override { QCoreApplication::processEvents(QEventLoop::AllEvents); }

 private:
  std::vector<std::string> arguments_;
  std::vector<char*> argument_pointers_;
  int argc_ = 0;
  std::unique_ptr<QApplication> application_;
  std::unique_ptr<UiThreadWaker> context_;
  std::shared_ptr<QueuedCalls> queue_;
  Dispatcher::Scheduler scheduler_;
  // Shared with the clipboard's functions, which other threads may still be running at the end.
  std::shared_ptr<Dispatcher> dispatcher_;

  // Copies and pastes from any thread go through Qt's clipboard on the UI thread; the caller waits
  // for the call. Once the dispatcher is closed a call is not run and counts as failed.
  void install_clipboard() {
    std::weak_ptr<Dispatcher> weak = dispatcher_;
    os::ToolkitClipboard clipboard;
    clipboard.set_text = [weak](std::string_view text) {
      std::shared_ptr<Dispatcher> dispatcher = weak.lock();
      if (!dispatcher) return false;
      const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
      bool done = false;
      dispatcher->invoke([&] {
        QGuiApplication::clipboard()->setText(value);
        done = true;
      }, "clipboard copy");
      return done;
    };
    clipboard.text = [weak]() -> std::optional<std::string> {
      std::shared_ptr<Dispatcher> dispatcher = weak.lock();
      if (!dispatcher) return std::nullopt;
      std::optional<std::string> text;
      dispatcher->invoke([&] { text = QGuiApplication::clipboard()->text().toStdString(); }, "clipboard paste");
      return text;
    };
    os::set_toolkit_clipboard(std::move(clipboard));
  }
};

}  // namespace

std::unique_ptr<UiToolkit> make_qt_ui_toolkit(int argc, char** argv) {
  return std::make_unique<QtUiToolkit>(argc, argv);
}

}  // namespace quarn::ui

#include "qt_ui_toolkit.moc"
