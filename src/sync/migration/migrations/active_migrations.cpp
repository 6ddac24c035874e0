/*
 * Builds the list of migration steps as factories rather than as finished objects. Each entry is a
 * small function that constructs its step only when called, so asking for the list opens no
 * database and works out no file path; the database steps do the latter in their constructors. The
 * runner takes the factories, creates the steps, sorts them by number and runs those that are due.
 * Later steps rely on the table layouts that earlier ones leave behind: step 18 updates the column
 * that step 17 renames, and step 24 reads quarn_item through its version-3 model, before step 26
 * moves on to version 4.
 */
#include "sync/migration/migrations/active_migrations.h"

#include <memory>

#include "sync/migration/migrations/migration_1_to_local_item_version1.h"
#include "sync/migration/migrations/migration_2_to_quarn_item_version2.h"
#include "sync/migration/migrations/migration_3_to_win_shortcuts.h"
#include "sync/migration/migrations/migration_4_to_new_metrics_collector.h"
#include "sync/migration/migrations/migration_5_to_quarn_item_version3.h"
#include "sync/migration/migrations/migration_6_to_local_item_version2.h"
#include "sync/migration/migrations/migration_7_transfer_keychain_password_from_security_access_to_direct_access.h"
#include "sync/migration/migrations/migration_8_delete_all_refresh_tokens_written_via_security.h"
#include "sync/migration/migrations/migration_9_restore_refresh_token_from_directly_written_backup.h"
#include "sync/migration/migrations/migration_10_remove_backup_refresh_token_from_keychain.h"
#include "sync/migration/migrations/migration_11_remove_scanner_state_db.h"
#include "sync/migration/migrations/migration_12_upgrade_windows_iconizer.h"
#include "sync/migration/migrations/migration_13_allow_same_native_id_and_sequence_id_on_echoback_modification.h"
#include "sync/migration/migrations/migration_14_relocate_windows_keyring.h"
#include "sync/migration/migrations/migration_15_to_local_item_version3.h"
#include "sync/migration/migrations/migration_16_skip_welcome.h"
#include "sync/migration/migrations/migration_17_to_local_item_version4.h"
#include "sync/migration/migrations/migration_18_update_native_item_type_from_package_to_folder.h"
#include "sync/migration/migrations/migration_19_file_system_case_for_quarn_sync_folder_sys_path.h"
#include "sync/migration/migrations/migration_20_remove_fanci_bit.h"
#include "sync/migration/migrations/migration_24_trigger_redownload_of_corrupted_files.h"
#include "sync/migration/migrations/migration_25_unsync_or_delete_folder_user_education.h"
#include "sync/migration/migrations/migration_26_to_quarn_item_version4.h"
#include "sync/migration/migrations/migration_30_zero_out_folder_fields.h"
#include "sync/migration/migrations/migration_31_to_quarn_scanned_item_version1.h"
#include "sync/migration/migrations/migration_32_add_lock_columnsto_quarn_items_again.h"
#include "sync/migration/migrations/migration_33_add_lock_owner_to_item_status.h"
#include "sync/migration/migrations/migration_34_change_system_flag_on_sync_folder.h"
#include "sync/migration/migrations/migration_35_populate_creation_time_for_sync_root_folder.h"
#include "sync/migration/migrations/migration_36_send_ravazezor_metric.h"
#include "sync/migration/migrations/migration_37_fix_sync_root_folder_case.h"
#include "sync/migration/migrations/migration_38_enable_ravazezors.h"
#include "sync/migration/migrations/migration_39_update_package_hashes.h"
#include "sync/migration/migrations/migration_40_delete_gslide_files.h"

namespace quarn {
namespace {

// Step must derive from Migration and be constructible without arguments; a constructor parameter
// such as the walk observer of step 24 therefore stays at its default here.
template <typename Step>
MigrationFactory make() {
  // The lambda captures nothing, and each call makes a new step that the caller owns. The explicit
  // conversion gives the lambda the return type unique_ptr<Migration> whatever Step is.
  return [] { return std::unique_ptr<Migration>(std::make_unique<Step>()); };
}

}  // namespace

// Returns a new vector on each call, so the caller may move it or change it freely.
std::vector<MigrationFactory> active_migrations() {
  // A step takes part only when it is listed here; including its header is not enough. Gaps in the
  // numbers do no harm, since a step is due when last < number <= current: with 20 stored, the
  // next step to run is 24. For the same reason a step added later under a free number such as 21
  // would not run where 40 is already stored.
  return {
      make<Migration_1_ToLocalItemVersion1>(),
      make<Migration_2_ToQuarnItemVersion2>(),
      make<Migration_3_ToWinShortcuts>(),
      make<Migration_4_ToNewMetricsCollector>(),
      make<Migration_5_ToQuarnItemVersion3>(),
      make<Migration_6_ToLocalItemVersion2>(),
      make<Migration_7_TransferKeychainPasswordFromSecurityAccessToDirectAccess>(),
      make<Migration_8_DeleteAllRefreshTokensWrittenViaSecurity>(),
      make<Migration_9_RestoreRefreshTokenFromDirectlyWrittenBackup>(),
      make<Migration_10_RemoveBackupRefreshTokenFromKeychain>(),
      make<Migration_11_RemoveScannerStateDb>(),
      make<Migration_12_UpgradeWindowsIconizer>(),
      make<Migration_13_AllowSameNativeIdAndSequenceIdOnEchobackModification>(),
      make<Migration_14_RelocateWindowsKeyring>(),
      make<Migration_15_ToLocalItemVersion3>(),
      make<Migration_16_SkipWelcome>(),
      make<Migration_17_ToLocalItemVersion4>(),
      make<Migration_18_UpdateNativeItemTypeFromPackageToFolder>(),
      make<Migration_19_FileSystemCaseForQuarnSyncFolderSysPath>(),
      make<Migration_20_RemoveFanciBit>(),
      make<Migration_24_TriggerRedownloadOfCorruptedFiles>(),
      make<Migration_25_UnsyncOrDeleteFolderUserEducation>(),
      make<Migration_26_ToQuarnItemVersion4>(),
      make<Migration_30_ZeroOutFolderFields>(),
      make<Migration_31_ToQuarnScannedItemVersion1>(),
      make<Migration_32_AddLockColumnstoQuarnItemsAgain>(),
      make<Migration_33_AddLockOwnerToItemStatus>(),
      make<Migration_34_ChangeSystemFlagOnSyncFolder>(),
      make<Migration_35_PopulateCreationTimeForSyncRootFolder>(),
      make<Migration_36_SendRavazezorMetric>(),
      make<Migration_37_FixSyncRootFolderCase>(),
      make<Migration_38_EnableRavazezors>(),
      make<Migration_39_UpdatePackageHashes>(),
      make<Migration_40_DeleteGSlideFiles>(),
  };
}

}  // namespace quarn
