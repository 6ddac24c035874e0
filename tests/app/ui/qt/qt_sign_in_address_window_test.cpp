// The window that shows the sign-in page's address where no browser shows the page, on Qt's
// offscreen platform, driven as a user would: widgets found by their objectName, the address copied,
// the final address typed and sent; a PNG of the window is kept as a test artefact.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/ui/port/ui_toolkit.h"
#include "app/ui/ui_test_support.h"

// Qt's headers come after the program's, whose names Qt's keyword macros would change.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QWidget>

namespace quarn::ui {
namespace {

namespace fs = std::filesystem;

QWidget* top_level(const char* object_name) {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String(object_name) && widget->isVisible()) return widget;
  }
  return nullptr;
}

TEST(QtSignInAddressWindowTest, ShowsWhyAndTheAddressToCopyAndSendsWhatTheUserPastes) {
  UiToolkit& toolkit = testing::qt_test_toolkit();
  std::unique_ptr<SignInAddressPane> pane = toolkit.create_sign_in_address_pane();
  ASSERT_NE(pane, nullptr);
  const std::string address = "https://files.example.com/api/oauth2/authorize?client_id=a&redirect_uri=http%3A%2F%2F127.0.0.1";
  std::vector<std::string> pasted;
  pane->open(address, "The embedded browser does not run as root inside its sandbox.",
             [&](const std::string& text) { pasted.push_back(text); });
  EXPECT_TRUE(pane->is_open());
  QWidget* window = top_level("SignInAddressWindow");
  ASSERT_NE(window, nullptr);
  auto* reason = window->findChild<QLabel*>(QStringLiteral("SignInAddressReason"));
  auto* shown = window->findChild<QLineEdit*>(QStringLiteral("SignInAddress"));
  auto* copy = window->findChild<QPushButton*>(QStringLiteral("CopySignInAddress"));
  auto* field = window->findChild<QLineEdit*>(QStringLiteral("PastedSignInAddress"));
  auto* send = window->findChild<QPushButton*>(QStringLiteral("SendSignInAddress"));
  ASSERT_TRUE(reason && shown && copy && field && send);
  EXPECT_EQ(reason->text().toStdString(), "The embedded browser does not run as root inside its sandbox.");
  EXPECT_EQ(shown->text().toStdString(), address);
  EXPECT_TRUE(shown->isReadOnly());
  EXPECT_EQ(copy->text().toStdString(), "Copy");
  EXPECT_EQ(send->text().toStdString(), "Sign In");

  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), address);

  // Nothing typed: nothing is sent; then the final address, by the button and by Return.
  QTest::mouseClick(send, Qt::LeftButton);
  QTest::keyClicks(field, QStringLiteral("http://127.0.0.1:5000/redirect?code=abc&state=xyz"));
  QTest::mouseClick(send, Qt::LeftButton);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(pasted, (std::vector<std::string>{"http://127.0.0.1:5000/redirect?code=abc&state=xyz",
                                              "http://127.0.0.1:5000/redirect?code=abc&state=xyz"}));

  const fs::path png = testing::ui_artifacts_dir() / "sign_in_address.png";
  EXPECT_TRUE(window->grab().save(QString::fromStdString(png.string())));

  pane->close();
  EXPECT_FALSE(pane->is_open());
  EXPECT_EQ(top_level("SignInAddressWindow"), nullptr);
}

}  // namespace
}  // namespace quarn::ui
