// The cloud side's adapter (fs_adapter.h). It makes its own cloud API facade, whose network-down
// and authentication-failed callbacks report this side (by adapter id) to the communication
// watchdog and the authentication manager, and which forces upload preflights until the first
// complete sync. The mirror mode's leaf, `Gen4QuarnFSAdapter`, makes the `Gen4QuarnFSMonitor` (the
// event feed, its long poll and the full listings, over the facade) and the `Gen4QuarnFSSyncAPI`.
//
// The drive mode's leaf, `MorvikQuarnFSAdapter`, makes the `MorvikQuarnFSMonitor`, which follows the
// folders the drive has opened (its requests and fetched folders from the arguments' drive parts,
// which it requires), and the `MorvikQuarnFSSyncAPI`.
//
// `get_quarn_fs_adapter_info()` describes the side for the framework: "Quarn", `QuarnItemState`,
// the credentials key "quarn_auth_token", and the adapter class of the run mode.
//
// Built on the framework's thread; the facade's callbacks run on executor and scanner threads and
// only call the two callbacks given (which must not raise). The members are fixed after
// construction.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "oracle/oracle.h"
#include "sync/adapter/fs_adapter.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/monitor/quarn/quarn_fs_monitor.h"
#include "sync/scanner/quarn/quarn_olvec_stream.h"
#include "sync/scanner/quarn/quarn_realtime.h"

namespace quarn {

class QuarnFSAdapter : public FSAdapter {
 public:
  static constexpr std::string_view kName = "Quarn";

  const std::shared_ptr<QuarnServerAPI>& quarn_api() const { return quarn_api_; }
  // The configured root item: FOLDER, no parent, the empty name, the configured owner, the empty
  // checksum, size 0, not deleted, no lock.
  std::shared_ptr<const ItemState> get_root_item_state() const override;

 protected:
  QuarnFSAdapter(FSAdapterArguments arguments, const QuarnFSAdapterArguments& quarn);

  // The configured root item id.
  QuarnItemID root_item_id() const;
  Oracle& oracle() const { return *oracle_; }
  const QuarnRealtimeOptions& realtime_options() const { return realtime_options_; }
  // What both modes' cloud monitors are made with.
  QuarnFSMonitorArguments quarn_monitor_arguments() const;
  QuarnOlvecStreamOptions olvec_stream_options() const;

 private:
  Oracle* oracle_;
  QuarnRealtimeOptions realtime_options_;
  std::shared_ptr<QuarnServerAPI> quarn_api_;
};

class Gen4QuarnFSAdapter final : public QuarnFSAdapter {
 public:
  Gen4QuarnFSAdapter(FSAdapterArguments arguments, const QuarnFSAdapterArguments& quarn);
  ~Gen4QuarnFSAdapter() override;

  std::string_view sync_api_class() const override { return "Gen4QuarnFSSyncAPI"; }

 protected:
  std::shared_ptr<FSMonitor> create_fs_monitor() override;
  std::shared_ptr<FSSyncAPI> create_sync_api(std::shared_ptr<ExecutorTransaction> executor_transaction) override;
};

class MorvikQuarnFSAdapter final : public QuarnFSAdapter {
 public:
  MorvikQuarnFSAdapter(FSAdapterArguments arguments, const QuarnFSAdapterArguments& quarn);
  ~MorvikQuarnFSAdapter() override;

  std::string_view sync_api_class() const override { return "MorvikQuarnFSSyncAPI"; }

 protected:
  std::shared_ptr<FSMonitor> create_fs_monitor() override;
  std::shared_ptr<FSSyncAPI> create_sync_api(std::shared_ptr<ExecutorTransaction> executor_transaction) override;
};

// The cloud side's adapter information in the run mode.
FSAdapterInfo get_quarn_fs_adapter_info(std::string_view run_mode);

}  // namespace quarn
