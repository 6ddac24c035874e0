/*
 * Writes both texts of the installer's dialog to the log, then posts a notification that is given
 * neither of them.
 */
#include "sync/migration/migrations/migration_12_upgrade_windows_iconizer.h"

#include "log/log.h"
#include "sync/preferences_manager.h"
#include "util/notification_center.h"

namespace quarn {

void Migration_12_UpgradeWindowsIconizer::up() {
  QLOG_WARNING("Displayed modal dialog from installer with title {:>} and message {:>}", TITLE, MESSAGE);
  NotificationCenter::get_shared_instance().notify(WindowsIconizerUpgradedNotification());
}

}  // namespace quarn
