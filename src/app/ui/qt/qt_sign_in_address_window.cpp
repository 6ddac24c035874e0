/*
 * Shows a window with the sign-in address to copy and a field for the address the browser ended
 * on, and passes what is pasted to the callback given to open(). The widgets are built on the
 * first open() and again after a close(), which destroys them along with the callback. In between,
 * open() reuses the window and replaces its texts and the callback. The child widgets belong to
 * the window, so the raw pointers to them are valid only while window_ is set.
 */
#include "app/ui/qt/qt_sign_in_address_window.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

#include "app/ui/qt/qt_controls.h"

namespace quarn::ui::qt {

namespace {

class QtSignInAddressPane final : public SignInAddressPane {
 public:
  ~QtSignInAddressPane() override { close(); }

  void open(const std::string& address, const std::string& reason,
            std::function<void(const std::string& text)> pasted) override {
    // Replaced on each open(), so a window that is already showing reports to the latest caller.
    // submit reads pasted_ when it runs and needs no new connection.
    pasted_ = std::move(pasted);
    // Has to come before the setText calls: reason_ and address_ are null before the first build()
    // and dangle after a close().
    if (!window_) build();
    reason_->setText(q(reason));
    address_->setText(q(address));
    // setText leaves the cursor at the end, which would scroll a long address so that its
    // beginning is out of view.
    address_->setCursorPosition(0);
    window_->show();
    window_->raise();
    window_->activateWindow();
  }

  void close() override {
    pasted_ = {};
    window_.reset();
  }

  // A window the user closed is only hidden, since it does not delete itself on close. window_ is
  // then still set, and the visibility tells the two states apart.
  bool is_open() const override { return window_ != nullptr && window_->isVisible(); }

 private:
  void build() {
    window_ = std::make_unique<QWidget>();
    window_->setObjectName(QStringLiteral("SignInAddressWindow"));
    window_->setWindowTitle(QStringLiteral("Sign in to Quarn Sync"));
    // Keeps this window out of Qt's count of open windows whose closing may end the application.
    window_->setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(window_.get());

    reason_ = new QLabel(window_.get());
    reason_->setObjectName(QStringLiteral("SignInAddressReason"));
    reason_->setWordWrap(true);
    layout->addWidget(reason_);

    auto* open_hint = new QLabel(QStringLiteral("Open this address in a web browser on this computer and sign in:"),
                                 window_.get());
    open_hint->setWordWrap(true);
    layout->addWidget(open_hint);
    auto* address_row = new QHBoxLayout();
    address_ = new QLineEdit(window_.get());
    address_->setObjectName(QStringLiteral("SignInAddress"));
    address_->setReadOnly(true);
    address_->setAccessibleName(QStringLiteral("Sign-in address"));
    auto* copy = new QPushButton(QStringLiteral("Copy"), window_.get());
    copy->setObjectName(QStringLiteral("CopySignInAddress"));
    // With address_ as the context object, the connection ends with the field the lambda reads.
    QObject::connect(copy, &QPushButton::clicked, address_, [this] {
      QApplication::clipboard()->setText(address_->text());
      address_->selectAll();
    });
    address_row->addWidget(address_, 1);
    address_row->addWidget(copy);
    layout->addLayout(address_row);

    auto* paste_hint = new QLabel(QStringLiteral("Quarn Sync signs in by itself when the browser has finished. If the "
                                                 "browser then shows an error instead, paste the address it shows "
                                                 "here:"),
                                  window_.get());
    paste_hint->setWordWrap(true);
    layout->addWidget(paste_hint);
    auto* paste_row = new QHBoxLayout();
    pasted_field_ = new QLineEdit(window_.get());
    pasted_field_->setObjectName(QStringLiteral("PastedSignInAddress"));
    pasted_field_->setAccessibleName(QStringLiteral("Address the browser ended on"));
    pasted_field_->setPlaceholderText(QStringLiteral("The address in the browser's address bar"));
    auto* send = new QPushButton(QStringLiteral("Sign In"), window_.get());
    send->setObjectName(QStringLiteral("SendSignInAddress"));
    // Shared by the button and the Return key. An empty field is ignored, so the callback does not
    // get an empty text.
    auto submit = [this] {
      const std::string text = s(pasted_field_->text());
      if (!text.empty() && pasted_) pasted_(text);
    };
    QObject::connect(send, &QPushButton::clicked, pasted_field_, submit);
    QObject::connect(pasted_field_, &QLineEdit::returnPressed, pasted_field_, submit);
    paste_row->addWidget(pasted_field_, 1);
    paste_row->addWidget(send);
    layout->addLayout(paste_row);
    // Comes after the rows are added, because the height is taken from the size hint of the
    // finished layout.
    window_->resize(640, window_->sizeHint().height());
  }

  std::function<void(const std::string& text)> pasted_;
  std::unique_ptr<QWidget> window_;
  QLabel* reason_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* pasted_field_ = nullptr;
};

}  // namespace

std::unique_ptr<SignInAddressPane> make_sign_in_address_pane() { return std::make_unique<QtSignInAddressPane>(); }

}  // namespace quarn::ui::qt
