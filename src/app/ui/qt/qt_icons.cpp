#include "app/ui/qt/qt_icons.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QStringList>

#include <algorithm>

namespace quarn::ui {

namespace {

// A disc in the colour of the status the frame's name ends with.
QIcon drawn_status_icon(const std::string& frame) {
  QColor colour(0x9e, 0x9e, 0x9e);  // offline
  if (frame.ends_with("synced")) colour = QColor(0x2e, 0x7d, 0x32);
  if (frame.ends_with("syncing")) colour = QColor(0x15, 0x65, 0xc0);
  if (frame.ends_with("paused")) colour = QColor(0xef, 0x6c, 0x00);
  if (frame.ends_with("alert")) colour = QColor(0xc6, 0x28, 0x28);
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(4, 4, 24, 24);
  return QIcon(pixmap);
}

}  // namespace

QString status_icon_theme_name(const std::string& frame) {
  std::string name = "quarn-sync-" + frame;
  std::replace(name.begin(), name.end(), '_', '-');
  return QString::fromStdString(name);
}

QIcon status_icon(const std::string& frame) {
  // Not fromTheme's own fall-back: it takes the fall-back for any icon without fixed sizes, which a
  // scalable SVG is.
  QIcon themed = QIcon::fromTheme(status_icon_theme_name(frame));
  return themed.isNull() ? drawn_status_icon(frame) : themed;
}

QIcon application_icon() { return QIcon::fromTheme(QStringLiteral("quarn-sync")); }

void add_program_icon_paths() {
  const QDir program_dir(QCoreApplication::applicationDirPath());
  QStringList paths = QIcon::fallbackSearchPaths();
  // An installation keeps share/ beside bin/; a build folder keeps its copy beside the programs
  // (and the test programs one folder below).
  for (const QString& share : {QStringLiteral("../share/icons"), QStringLiteral("share/icons")}) {
    for (const QString& kind : {QStringLiteral("apps"), QStringLiteral("status")}) {
      const QString path = QDir::cleanPath(program_dir.filePath(share + QStringLiteral("/hicolor/scalable/") + kind));
      if (!paths.contains(path) && QDir(path).exists()) paths.append(path);
    }
  }
  QIcon::setFallbackSearchPaths(paths);
  // Without a desktop's platform theme (a bare X session, the offscreen platform) Qt names no icon
  // theme and then looks nowhere; hicolor is the base theme that every icon theme inherits.
  if (QIcon::themeName().isEmpty()) QIcon::setThemeName(QStringLiteral("hicolor"));
}

}  // namespace quarn::ui
