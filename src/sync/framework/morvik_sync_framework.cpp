/*
 * Picks the framework for the run mode and puts the drive mode's one together. The public
 * constructor first sends the services through a helper that adds the source of upload request
 * ids, then delegates to the private one, which builds the base from the result. After that the
 * local monitor hands out its pending creates, and the downloader is made and appended as a
 * listener. The order matters, since the base must receive services that already carry the id
 * function.
 */
#include "sync/framework/morvik_sync_framework.h"

#include <utility>

#include "conf/environment.h"
#include "desktop_utils/quarn_assert.h"
#include "platform/file_manager/file_manager.h"
#include "sync/adapter/morvik_drive_parts.h"
#include "sync/adapter/upload_request_ids.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/monitor/local/morvik/morvik_local_fs_monitor.h"

namespace quarn {

namespace {

// The services with the drive parts' upload request ids drawn from one `UploadRequestIds` over the
// ceiling file; the ids live as long as the local side's sync API (which holds the function).
SyncFrameworkServices with_upload_request_ids(SyncFrameworkServices services) {
  // Both assertions precede the copy below, which dereferences `drive`, and the later call of
  // make_downloader.
  quarn_assert(services.drive != nullptr, "The drive mode's framework needs the drive channel.");
  quarn_assert(static_cast<bool>(services.drive->make_downloader), "The drive mode's framework makes a downloader.");
  auto ids = std::make_shared<UploadRequestIds>(MorvikSyncFramework::upload_request_ceiling_file());
  // The function is set on a copy of the parts, so the object the caller passed in keeps its own.
  auto drive = std::make_shared<MorvikDriveParts>(*services.drive);
  drive->next_upload_request_id = [ids] { return ids->next(); };
  services.drive = std::move(drive);
  return services;
}

// The cloud side's facade options in the drive mode, for the downloader's own facade.
std::shared_ptr<const QuarnServerAPIOptions> downloader_api_options(const SyncFrameworkServices& services) {
  auto options = services.quarn_api_options;
  quarn_assert(options != nullptr && options->session != nullptr,
               "The downloader needs the session of the signed-in user.");
  // Options without a mode get the drive mode on a copy, leaving the shared original unchanged;
  // options that name a mode are passed on as they are.
  if (options->mode == nullptr) {
    auto with_mode = std::make_shared<QuarnServerAPIOptions>(*options);
    with_mode->mode = &QuarnServerAPIMode::drive();
    options = std::move(with_mode);
  }
  return options;
}

}  // namespace

// Only the folder of the database path is used: "/d/state.db" gives "/d/upload_request_ceiling".
std::filesystem::path MorvikSyncFramework::upload_request_ceiling_file() {
  return std::filesystem::path(FileManager::get_file_sys_path(FileType::LOCAL_STATE_STORE_DATABASE_FILE))
             .parent_path() /
         "upload_request_ceiling";
}

// The services must be prepared before the base class is constructed, and delegating with a
// prepared argument achieves that. The trailing 0 only selects the private overload.
MorvikSyncFramework::MorvikSyncFramework(std::vector<FSAdapterInfo> adapter_info_list,
                                         std::vector<std::shared_ptr<SyncConfig>> adapter_config_list,
                                         std::shared_ptr<SyncFrameworkConfig> sync_framework_config, Oracle& oracle,
                                         SyncFrameworkServices services)
    : MorvikSyncFramework(std::move(adapter_info_list), std::move(adapter_config_list),
                          std::move(sync_framework_config), oracle, with_upload_request_ids(std::move(services)), 0) {}

// `services` goes to the base without std::move because the body still reads the drive parts and
// the API options from it.
MorvikSyncFramework::MorvikSyncFramework(std::vector<FSAdapterInfo> adapter_info_list,
                                         std::vector<std::shared_ptr<SyncConfig>> adapter_config_list,
                                         std::shared_ptr<SyncFrameworkConfig> sync_framework_config, Oracle& oracle,
                                         SyncFrameworkServices services, int /*prepared*/)
    : SyncFramework(std::move(adapter_info_list), std::move(adapter_config_list), std::move(sync_framework_config),
                    oracle, services) {
  // The drive's items that were never synced are created before the drive's events below them.
  static_cast<MorvikLocalFSMonitor&>(*adapter(local_fs_adapter_id()).monitor()).hand_out_creates_of_unsynced_items();
  // Making the options asserts that there is a session, so building this framework without a
  // signed-in user's session fails here.
  MorvikFrameworkListener downloader = services.drive->make_downloader(downloader_api_options(services));
  append_listener("downloader", std::move(downloader.listener), std::move(downloader.has_work));
}

MorvikSyncFramework::~MorvikSyncFramework() = default;

std::shared_ptr<SyncFramework> make_sync_framework(std::vector<FSAdapterInfo> adapter_info_list,
                                                   std::vector<std::shared_ptr<SyncConfig>> adapter_config_list,
                                                   std::shared_ptr<SyncFrameworkConfig> sync_framework_config,
                                                   Oracle& oracle, SyncFrameworkServices services) {
  // The mode is read before `services` is moved into either constructor. Any mode other than
  // QUARN_DESKTOP gets the plain framework, and callers hold both through the base type.
  if (sync_framework_run_mode(services) == Modes::QUARN_DESKTOP) {
    return std::make_shared<MorvikSyncFramework>(std::move(adapter_info_list), std::move(adapter_config_list),
                                                 std::move(sync_framework_config), oracle, std::move(services));
  }
  return std::make_shared<SyncFramework>(std::move(adapter_info_list), std::move(adapter_config_list),
                                         std::move(sync_framework_config), oracle, std::move(services));
}

}  // namespace quarn
