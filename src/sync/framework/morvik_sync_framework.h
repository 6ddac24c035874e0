// The drive mode's sync framework: the framework (sync_framework.h) whose two sides are the drive
// process's virtual drive and the service folders the drive has opened, assembled from the drive
// parts the application hands it (sync/adapter/morvik_drive_parts, filled by the drive channel).
//
// Beyond the framework's construction it makes the upload request ids (sync/adapter/
// upload_request_ids, over the ceiling file "upload_request_ceiling" beside the local state store's
// database) before the adapters, so the local side's uploads draw their ids from it; once the
// stored events are restored, it has the local monitor create, before the drive's next events, the
// drive's items that the last-sync store does not know (made while the engine was away, or whose
// sync never completed); and, after the whole construction, the downloader that serves the drive's content requests, over the cloud
// side's session and network, appended to the listeners: it starts, pauses, resumes and stops with
// them (pausing before the monitors, resuming after them), and while it has requests the framework
// has work.
//
// `make_sync_framework` chooses the framework of the run mode: this one in QUARN_DESKTOP, else the
// mirror mode's.
//
// Ownership, threads and locks as the framework; the downloader's worker ("download-listener") is
// started and joined by the control handlers on the control thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sync/framework/sync_framework.h"

namespace quarn {

class UploadRequestIds;

class MorvikSyncFramework final : public SyncFramework {
 public:
  // As the framework; `services.drive` is required (an assertion fails without it or without its
  // downloader factory).
  MorvikSyncFramework(std::vector<FSAdapterInfo> adapter_info_list,
                      std::vector<std::shared_ptr<SyncConfig>> adapter_config_list,
                      std::shared_ptr<SyncFrameworkConfig> sync_framework_config, Oracle& oracle,
                      SyncFrameworkServices services);
  ~MorvikSyncFramework() override;

  // The file that keeps the ceiling of the upload request ids.
  static std::filesystem::path upload_request_ceiling_file();

 private:
  // The construction once the services hold the upload request ids.
  MorvikSyncFramework(std::vector<FSAdapterInfo> adapter_info_list,
                      std::vector<std::shared_ptr<SyncConfig>> adapter_config_list,
                      std::shared_ptr<SyncFrameworkConfig> sync_framework_config, Oracle& oracle,
                      SyncFrameworkServices services, int prepared);
};

// The run mode's framework (sync_framework_run_mode): MorvikSyncFramework in QUARN_DESKTOP, else
// SyncFramework.
std::shared_ptr<SyncFramework> make_sync_framework(std::vector<FSAdapterInfo> adapter_info_list,
                                                   std::vector<std::shared_ptr<SyncConfig>> adapter_config_list,
                                                   std::shared_ptr<SyncFrameworkConfig> sync_framework_config,
                                                   Oracle& oracle, SyncFrameworkServices services);

}  // namespace quarn
