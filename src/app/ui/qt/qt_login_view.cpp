#include "app/ui/qt/qt_login_view.h"

// The program's own headers come before Qt's, whose keyword macros (emit) they do not expect.
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "util/network/certificate_chain_check.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QPointer>
#include <QSslCertificate>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/ui/qt/qt_controls.h"
#include "app/ui/qt/qt_forms.h"

namespace quarn::ui::qt {

namespace {

// The engine's code for a navigation that was stopped (ours, or a newer one replacing it).
constexpr int kAborted = -3;

// The window: a close request by the user is reported and refused.
class LoginWindow final : public QWidget {
 public:
  LoginWindow() {
    setObjectName(QStringLiteral("LoginPane"));
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(520, 680);
  }
  std::function<void()> on_user_close;
  bool closing_for_good = false;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (closing_for_good) {
      event->accept();
      return;
    }
    event->ignore();
    if (on_user_close) on_user_close();
  }
};

// Whether the program's CA bundle trusts the chain of a certificate the engine refused for its
// unknown authority, for the host of the page. Any other error is never accepted.
bool bundle_trusts(const QWebEngineCertificateError& error, const std::optional<std::filesystem::path>& bundle) {
  if (!bundle || error.type() != QWebEngineCertificateError::CertificateAuthorityInvalid || !error.isOverridable()) {
    return false;
  }
  std::vector<std::string> chain;
  for (const QSslCertificate& certificate : error.certificateChain()) {
    const QByteArray der = certificate.toDer();
    chain.emplace_back(der.constData(), static_cast<std::size_t>(der.size()));
  }
  const ChainCheck check = check_chain_against_bundle(chain, s(error.url().host()), *bundle);
  if (!check.trusted) {
    QLOG_WARNING("The sign-in page's certificate is not trusted by {} either: {}", bundle->string(), check.reason);
  }
  return check.trusted;
}

// The page: stops the final redirect before it loads; accepts a certificate that the engine's store
// refused for its unknown authority only where the program's own CA bundle trusts its chain, and
// refuses every other certificate error.
class LoginPage final : public QWebEnginePage {
 public:
  LoginPage(QWebEngineProfile* profile, QString redirect_prefix, std::optional<std::filesystem::path> trusted_ca_bundle,
            QObject* parent)
      : QWebEnginePage(profile, parent),
        redirect_prefix_(std::move(redirect_prefix)),
        trusted_ca_bundle_(std::move(trusted_ca_bundle)) {
    connect(this, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError& error) {
      QWebEngineCertificateError answer = error;
      if (bundle_trusts(error, trusted_ca_bundle_)) {
        QLOG_INFO("The sign-in page's certificate is trusted by the program's CA bundle: {}",
                  sanitized_url(s(error.url().toString())));
        answer.acceptCertificate();
        return;
      }
      QLOG_WARNING("The sign-in page's certificate is refused: {} ({})", sanitized_url(s(error.url().toString())),
                   s(error.description()));
      refused_certificate_ = static_cast<int>(error.type());
      answer.rejectCertificate();
    });
  }
  std::function<void(const std::string&)> on_final_redirect;
  // Whether the load that failed last was the one whose final redirect was stopped (asked once).
  bool take_stopped_redirect() { return std::exchange(stopped_redirect_, false); }
  // The error of a certificate refused since the last time this was asked, if any.
  std::optional<int> take_refused_certificate() { return std::exchange(refused_certificate_, std::nullopt); }

  bool is_final_redirect(const QUrl& url) const {
    return !redirect_prefix_.isEmpty() && url.toString().startsWith(redirect_prefix_);
  }

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) override {
    if (!is_main_frame || !is_final_redirect(url)) return true;
    // The load this redirect belonged to now fails; that is no navigation error.
    stopped_redirect_ = true;
    // Reported after the engine's call has returned: the controller may load another page.
    QTimer::singleShot(0, this, [this, text = s(url.toString())] {
      if (on_final_redirect) on_final_redirect(text);
    });
    return false;
  }

 private:
  QString redirect_prefix_;
  std::optional<std::filesystem::path> trusted_ca_bundle_;
  bool stopped_redirect_ = false;
  std::optional<int> refused_certificate_;
};

// The window as a form of the port, for the owner of dialogs.
class LoginForm final : public Form, public QtRootedForm {
 public:
  explicit LoginForm(LoginWindow* window) : window_(window) {}
  QWidget* form_root() const override { return window_; }

  std::string object_name() const override { return s(window_->objectName()); }
  bool enabled() const override { return window_->isEnabled(); }
  void set_enabled(bool enabled) override { window_->setEnabled(enabled); }
  bool visible() const override { return window_->isVisible(); }
  void set_visible(bool visible) override { window_->setVisible(visible); }
  std::string text() const override { return s(window_->windowTitle()); }
  void set_text(const std::string& text) override { window_->setWindowTitle(q(text)); }
  bool show_in_taskbar() const override { return true; }
  void set_show_in_taskbar(bool) override {}
  int opacity() const override { return static_cast<int>(window_->windowOpacity() * 100); }
  void set_opacity(int opacity) override { window_->setWindowOpacity(opacity / 100.0); }
  int window_state() const override { return window_->isMinimized() ? FormWindowState::MINIMIZED : FormWindowState::NORMAL; }
  void set_window_state(int state) override {
    if (state == FormWindowState::MINIMIZED) window_->showMinimized();
  }
  void activate() override {
    window_->raise();
    window_->activateWindow();
  }
  void focus() override { window_->setFocus(); }
  void on_form_closing(std::function<void(FormClosingEvent&)>) override {}
  void close(int) override {}
  bool is_closed() const override { return !window_->isVisible(); }

 private:
  LoginWindow* window_;
};

// The persistent profile of a folder, made on first use and kept for the rest of the run: the
// engine keeps a profile's storage open beyond the profile object, so a profile of the same folder
// made again in the same run would meet its own earlier storage. Owned by the application object.
QWebEngineProfile* persistent_profile(const QString& folder) {
  static std::map<QString, QWebEngineProfile*> profiles;
  if (auto found = profiles.find(folder); found != profiles.end()) return found->second;
  QDir().mkpath(folder);
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // The storage name tells the folders of one run apart (tests use several).
  const QString name = QStringLiteral("sign-in-") +
      QString::fromLatin1(QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
  auto* profile = new QWebEngineProfile(name, QCoreApplication::instance());
  profile->setPersistentStoragePath(folder + QStringLiteral("/storage"));
  profile->setCachePath(folder + QStringLiteral("/cache"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
  profiles.emplace(folder, profile);
  return profile;
}

// A script text as a JavaScript string literal.
QString js_literal(const std::string& text) { return q(nlohmann::json(text).dump()); }

class QtLoginPane final : public LoginPane {
 public:
  ~QtLoginPane() override { close(); }

  void open(LoginPaneCallbacks callbacks, LoginPaneSettings settings) override {
    close();
    callbacks_ = std::move(callbacks);
    window_ = std::make_unique<LoginWindow>();
    window_->setWindowTitle(q(settings.window_title));
    window_->on_user_close = [this] {
      if (callbacks_.window_closing) callbacks_.window_closing();
    };
    form_ = std::make_unique<LoginForm>(window_.get());

    if (settings.profile_folder) {
      profile_ = persistent_profile(QString::fromStdString(settings.profile_folder->string()));
    } else {
      off_the_record_ = new QWebEngineProfile(window_.get());
      profile_ = off_the_record_;
    }
    if (!settings.user_agent.empty()) profile_->setHttpUserAgent(q(settings.user_agent));
    QObject::connect(profile_, &QWebEngineProfile::downloadRequested, window_.get(),
                     [this](QWebEngineDownloadRequest* download) {
                       // Nothing from the sign-in page is saved here; the browser may fetch it.
                       const std::string url = s(download->url().toString());
                       download->cancel();
                       if (callbacks_.file_downloading) callbacks_.file_downloading(url, std::nullopt);
                     });

    QWebEngineScript device_trust;
    device_trust.setName(QStringLiteral("device-trust"));
    device_trust.setInjectionPoint(QWebEngineScript::DocumentCreation);
    device_trust.setWorldId(QWebEngineScript::MainWorld);
    device_trust.setRunsOnSubFrames(false);
    device_trust.setSourceCode(
        QStringLiteral("(function(){var answer=%1;window.external=window.external||{};"
                       "window.external.CheckDeviceTrust=function(){return answer;};})();")
            .arg(js_literal(settings.device_trust_answer)));
    for (const QWebEngineScript& earlier : profile_->scripts()->find(device_trust.name())) {
      profile_->scripts()->remove(earlier);
    }
    profile_->scripts()->insert(device_trust);

    auto* page = new LoginPage(profile_, q(settings.final_redirect_prefix), settings.trusted_ca_bundle, window_.get());
    page_ = page;
    page->on_final_redirect = [this](const std::string& url) {
      if (callbacks_.navigated) callbacks_.navigated(url);
    };
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    page->settings()->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    QObject::connect(page, &QWebEnginePage::loadStarted, window_.get(), [this] {
      if (callbacks_.navigating) callbacks_.navigating(s(page_->requestedUrl().toString()));
    });
    QObject::connect(page, &QWebEnginePage::loadFinished, window_.get(), [this](bool ok) {
      if (ok && callbacks_.navigated) callbacks_.navigated(s(page_->url().toString()));
    });
    QObject::connect(page, &QWebEnginePage::loadingChanged, window_.get(), [this, page](const QWebEngineLoadingInfo& info) {
      if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus) return;
      // A refused certificate fails the load whatever code the engine gives the failure.
      const std::optional<int> refused_certificate = page->take_refused_certificate();
      if (page->take_stopped_redirect() || page->is_final_redirect(info.url())) return;
      int code = info.errorCode();
      if (refused_certificate && !is_certificate_error(code)) code = *refused_certificate;
      if (code == kAborted) return;
      if (callbacks_.navigate_error) callbacks_.navigate_error(s(info.url().toString()), code, "main");
    });
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, window_.get(),
                     [this](QWebEnginePage::RenderProcessTerminationStatus status, int exit_code) {
                       if (status == QWebEnginePage::NormalTerminationStatus) return;
                       QLOG_ERROR("The sign-in browser's page process ended (status {}, code {})",
                                  static_cast<int>(status), exit_code);
                       QTimer::singleShot(0, window_.get(), [this] {
                         if (callbacks_.switch_to_fallback) callbacks_.switch_to_fallback("render_process_terminated");
                       });
                     });

    view_ = new QWebEngineView(window_.get());
    view_->setObjectName(QStringLiteral("LoginWebView"));
    view_->setPage(page);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    window_->show();
    window_->raise();
    window_->activateWindow();
  }

  void close() override {
    if (!window_) return;
    callbacks_ = {};
    window_->closing_for_good = true;
    window_->hide();
    // The page goes before its profile (Qt's rule), both before the window.
    delete view_;
    view_ = nullptr;
    delete page_;
    page_ = nullptr;
    delete off_the_record_;
    off_the_record_ = nullptr;
    profile_ = nullptr;
    form_.reset();
    window_.reset();
  }

  bool is_open() const override { return window_ != nullptr; }

  void navigate(const std::string& url) override {
    if (page_ != nullptr) page_->load(QUrl(q(url)));
  }

  void navigate_to_resource(const std::string& resource) override {
    if (page_ != nullptr) page_->load(QUrl(QStringLiteral("qrc:/login/") + q(resource)));
  }

  void inject_javascript(const std::string& script) override {
    if (page_ != nullptr) page_->runJavaScript(q(script));
  }

  Form* view() override { return form_.get(); }

 private:
  LoginPaneCallbacks callbacks_;
  std::unique_ptr<LoginWindow> window_;
  std::unique_ptr<LoginForm> form_;
  // The profile in use: a persistent one (kept for the run) or the off-the-record one, which is
  // a child of the window, deleted in order by close().
  QWebEngineProfile* profile_ = nullptr;
  QWebEngineProfile* off_the_record_ = nullptr;
  LoginPage* page_ = nullptr;
  QWebEngineView* view_ = nullptr;
};

}  // namespace

bool web_engine_may_start_as(unsigned int effective_uid) {
  if (effective_uid != 0) return true;
  return qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX") ||
         qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(QLatin1Char(' ')).contains(QStringLiteral("--no-sandbox"));
}

std::string web_engine_unavailable_reason() {
  if (!web_engine_may_start_as(::geteuid())) {
    return "The embedded browser does not run as root inside its sandbox (QTWEBENGINE_DISABLE_SANDBOX=1 runs it "
           "without one).";
  }
  QString process = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
  if (process.isEmpty()) {
    process = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + QStringLiteral("/QtWebEngineProcess");
  }
  const QFileInfo info(process);
  if (!info.exists() || !info.isExecutable()) {
    return "The embedded browser's helper process is not installed (" + s(process) + ").";
  }
  return {};
}

bool web_engine_available() {
  const std::string reason = web_engine_unavailable_reason();
  if (reason.empty()) return true;
  QLOG_WARNING("{} The sign-in uses the system browser", reason);
  return false;
}

std::unique_ptr<LoginPane> make_login_pane() {
  return std::make_unique<QtLoginPane>();
}

}  // namespace quarn::ui::qt
