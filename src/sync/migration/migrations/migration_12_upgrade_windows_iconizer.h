// Step 12: tells the user that a restart completes the upgrade of the overlay icons: logs the text of
// the installer's dialog and posts `WindowsIconizerUpgradedNotification`, which the desktop alerts
// show when they are listening.
//
// Run once by the migration runner on the main thread at start-up.
#pragma once

#include <string>
#include <string_view>

#include "sync/migration/migration.h"

namespace quarn {

class Migration_12_UpgradeWindowsIconizer final : public Migration {
 public:
  static constexpr std::string_view TITLE =
      "Quarn Sync has added a new feature: Right click any file to grab a Quarn link or view it on the Quarn web site.";
  static constexpr std::string_view MESSAGE = "Restart your computer to complete this update.";

  std::string class_name() const override { return "Migration_12_UpgradeWindowsIconizer"; }
  std::string module_name() const override { return "migration_12_upgrade_windows_iconizer"; }
  void up() override;
};

}  // namespace quarn
