// The tray's and the window's icons come from the program's own artwork in the icon theme, the
// files that the installation puts into hicolor; none of them falls back to the drawn disc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/ui/tray_icon_controller.h"
#include "ui_test_support.h"

// After the program's headers: Qt's keyword macros ("slots") would rewrite them.
#include "app/ui/qt/qt_icons.h"

#include <QIcon>
#include <QImage>
#include <QString>
#include <QPixmap>

namespace quarn::ui {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
  const char* dir = std::getenv("QUARN_TEST_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(".");
}

TEST(QtIconsTest, EveryFrameOfTheTrayIsTheProgramsOwnArtworkFromTheIconTheme) {
  testing::qt_test_toolkit();
  const fs::path status_art = source_dir() / "packaging/icons/hicolor/scalable/status";
  for (bool drive_mode : {false, true}) {
    for (const auto& [status, frames] : TrayIconController::frames_per_status(drive_mode)) {
      for (const std::string& frame : frames) {
        const QString name = status_icon_theme_name(frame);
        SCOPED_TRACE(frame + " as " + name.toStdString());
        EXPECT_TRUE(fs::is_regular_file(status_art / (name.toStdString() + ".svg")));
        // Found by its theme name alone (no fallback given), so it is the artwork, not a disc.
        const QIcon themed = QIcon::fromTheme(name);
        ASSERT_FALSE(themed.isNull());
        EXPECT_FALSE(themed.pixmap(32, 32).toImage().isNull());
        // What the tray shows is that theme icon (the drawn disc has no theme name).
        EXPECT_EQ(status_icon(frame).name(), name);
      }
    }
  }
  EXPECT_TRUE(fs::is_regular_file(source_dir() / "packaging/icons/hicolor/scalable/apps/quarn-sync.svg"));
  EXPECT_FALSE(application_icon().isNull());
}

TEST(QtIconsTest, TheThemeNamesFollowTheFrameNames) {
  EXPECT_EQ(status_icon_theme_name("toolbar_synced").toStdString(), "quarn-sync-toolbar-synced");
  EXPECT_EQ(status_icon_theme_name("qfd_toolbar_alert").toStdString(), "quarn-sync-qfd-toolbar-alert");
}

}  // namespace
}  // namespace quarn::ui
