// The mirror-mode sync engine assembled as the application assembles it, for the end-to-end tests
// and the benchmarks (header only, no gtest): the application state it needs (the databases placed
// in the data folder, the signed-in user, the sync folder in the preferences, the session and the
// network layer), the three configurations (framework, local side, cloud side), the framework over
// them, and the "settled" check against the loopback service.
//
//   MirrorApplicationState state = prepare_mirror_application_state(user, root, inode, token, session);
//   MirrorFramework built = build_mirror_framework({...}, options);
//   built.framework->control(SyncControl::START);
//   wait_until_mirror_settled(*built.framework, service, root, timeout);
//
// "Settled": the cloud monitor has read the event feed up to the service's end and waits for the next
// change, no monitor or queue has work, and that still holds once the local side has heard every
// change made in the sync folder before (a change the file system has not reported yet would
// otherwise be missed).
//
// Ownership: the caller owns what these return; the framework must be stopped and destroyed before
// the service, and the table families closed (close_all_db_families) before the data folder goes.
// Threads: everything here runs on the thread that drives the engine; the preferences and the
// database locations are process-wide.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "db_model/db_file_policies.h"
#include "local_service/local_service.h"
#include "local_service/service_state.h"
#include "log/config.h"
#include "platform/file_manager/file_manager.h"
#include "sync/adapter/local_fs_adapter.h"
#include "sync/adapter/quarn_fs_adapter.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/framework/sync_framework.h"
#include "sync/monitor/local/gen4/gen4_local_fs_monitor.h"
#include "sync/monitor/quarn/gen4/gen4_quarn_fs_monitor.h"
#include "support/api_test_support.h"
#include "sync/preferences_manager.h"
#include "table_schemas/control_event.h"
#include "table_schemas/persistent_state.h"
#include "util/network/network_layer.h"
#include "util/network/proxy_source.h"
#include "util/network/quarn_session.h"
#include "util/sync_root.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn::test_support {

// How a framework is built.
struct FrameworkOptions {
  bool reset_db = false;
  int upload_executors = 2;    // the local side's content executors
  int download_executors = 2;  // the cloud side's content executors
  // Hold times of the sides' reorderers (the built-in 3 s and 180 s make scenarios slow).
  double local_buffer_wait_time = 0.3;
  double quarn_buffer_wait_time = 1.0;
  // The framework's run mode and stop budget (none: the environment's, the configured timeout).
  std::optional<std::string> run_mode;
  std::optional<Seconds> thread_wait_timeout;
};

// What the application has made by the time it builds the framework.
struct MirrorApplicationState {
  // The application's database files (placed once, in the data folder of the run mode).
  std::string db_path;
  std::string icon_db_path;
  std::string monitor_db_path;
  std::filesystem::path data;  // the data folder holding them
  std::shared_ptr<RenewableToken> session;
  std::shared_ptr<NetworkLayer> network;
};

// The databases placed in the data folder, the signed-in `user`, the sync folder `root` (with its
// inode) in the preferences, the session over `token` and the network layer trusting what
// `session_options` trusts. QUARN_TEST_LOG_DIR=<folder> writes the engine's whole log there.
inline MirrorApplicationState prepare_mirror_application_state(local_service::Id user, const std::filesystem::path& root,
                                                               std::int64_t root_inode, const std::string& token,
                                                               const QuarnSessionOptions& session_options) {
  if (const char* log_dir = std::getenv("QUARN_TEST_LOG_DIR")) {
    const Configuration& configuration = Configuration::get_shared_instance();
    log::configure_logging({.logging_level = log::Level::DEBUG,
                            .log_file_sys_path = (std::filesystem::path(log_dir) /
                                                  fmt::format("{}-{}.log", configuration.get_string("client.app_name"),
                                                              configuration.get_string("client.app_version")))
                                                     .string(),
                            .log_to_stdout = false,
                            .redirect_stderr = false});
  }
  tracking_number::configure(8);
  MirrorApplicationState state;
  state.db_path = FileManager::get_file_sys_path(FileType::DATABASE_FILE);
  state.icon_db_path = FileManager::get_file_sys_path(FileType::ITEM_STATUS_DATABASE_FILE);
  state.monitor_db_path = FileManager::get_file_sys_path(FileType::MONITOR_STATE_DATABASE_FILE);
  state.data = std::filesystem::path(state.db_path).parent_path();
  const std::pair<DBFileKind, std::string_view> files[] = {
      {DBFileKind::DATABASE_FILE, FileType::DATABASE_FILE},
      {DBFileKind::MONITOR_STATE_DATABASE_FILE, FileType::MONITOR_STATE_DATABASE_FILE},
      {DBFileKind::ITEM_STATUS_DATABASE_FILE, FileType::ITEM_STATUS_DATABASE_FILE},
      {DBFileKind::LOCAL_STATE_STORE_DATABASE_FILE, FileType::LOCAL_STATE_STORE_DATABASE_FILE},
  };
  for (const auto& [kind, file_type] : files) DBFilePolicies::set_location(kind, FileManager::get_file_sys_path(file_type, false));
  set_sync_root_source(std::make_shared<PreferencesSyncRootSource>());
  set_preference(PreferenceKey::USER_ID, std::to_string(user));
  set_preference(PreferenceKey::SYNC_DIRECTORY_PATH, root.string());
  set_preference(PreferenceKey::SYNC_DIRECTORY_INODE, root_inode);
  state.session = std::make_shared<RenewableToken>(token);
  NetworkLayerOptions options;
  options.session = std::make_shared<QuarnSession>(session_options);
  options.random = [] { return 0.5; };
  state.network = std::make_shared<NetworkLayer>(options);
  return state;
}

// What build_mirror_framework needs besides the options.
struct MirrorFrameworkInputs {
  MirrorApplicationState state;
  local_service::Id user = 0;
  std::filesystem::path root;
  std::int64_t root_inode = 0;
  Oracle& oracle;
  // The options of each session the long-poll notifier opens.
  QuarnSessionOptions session_options;
};

// What the framework is built from: the three configurations as the application builds them, and
// the services.
struct MirrorFrameworkArguments {
  std::shared_ptr<SyncFrameworkConfig> framework_config;
  std::shared_ptr<LocalFSSyncConfig> local_config;
  std::shared_ptr<QuarnFSSyncConfig> quarn_config;
  SyncFrameworkServices services;
};

// The arguments of the framework of `options`, with the persistent state of "sync.db" opened (as the
// application opens it after the sign-in).
inline MirrorFrameworkArguments mirror_framework_arguments(const MirrorFrameworkInputs& in,
                                                           const FrameworkOptions& options = {}) {
  DBModel::init(in.state.db_path);
  PersistentState::init_class();
  ControlEventCurrentVersion::init_class();
  const std::string user_name = "Alice";
  auto framework_config = std::make_shared<SyncFrameworkConfig>(InitialConfig{
      {"db_sys_path", in.state.db_path},
      {"icon_db_sys_path", in.state.icon_db_path},
      {"monitor_state_db_sys_path", in.state.monitor_db_path},
      {"reset_db", options.reset_db},
      {"conflict.name_suffix", user_name},
      {"serialize_network_requests", false},
  });
  auto local_config = std::make_shared<LocalFSSyncConfig>(InitialConfig{
      {"sync_root_sys_path", in.root.string()},
      {"sync_root_directory_inode", in.root_inode},
      {"root_item_id", 0},
      {"disable_path_cache", true},
      {"expect_no_changes", false},
      {"execution.max_concurrent_command_sync_events", 1},
      {"execution.max_concurrent_content_sync_events", options.upload_executors},
      {"event_filter.buffer_wait_time", options.local_buffer_wait_time},
  });
  auto quarn_config = std::make_shared<QuarnFSSyncConfig>(InitialConfig{
      {"quarn_auth_token", "placeholder"},
      {"root_item_id", nlohmann::json::array({"0", 1})},
      {"root_owner_id", std::to_string(in.user)},
      {"expect_no_changes", false},
      {"execution.max_concurrent_command_sync_events", 1},
      {"execution.max_concurrent_content_sync_events", options.download_executors},
      {"monitor_db_sys_path", in.state.monitor_db_path},
      {"event_filter.buffer_wait_time", options.quarn_buffer_wait_time},
  });
  auto api_options = std::make_shared<QuarnServerAPIOptions>();
  api_options->session = in.state.session;
  api_options->network = in.state.network;
  auto realtime = std::make_shared<QuarnRealtimeOptions>();
  realtime->session = [session_options = in.session_options] { return std::make_shared<QuarnSession>(session_options); };
  realtime->proxies = direct_connection_proxy_source();
  realtime->random = [] { return 0.5; };
  SyncFrameworkServices services{.quarn_api_options = api_options,
                                 .realtime_options = realtime,
                                 .run_mode = options.run_mode,
                                 .thread_wait_timeout = options.thread_wait_timeout};
  return {std::move(framework_config), std::move(local_config), std::move(quarn_config), std::move(services)};
}

struct MirrorFramework {
  std::unique_ptr<SyncFramework> framework;
  std::shared_ptr<QuarnFSSyncConfig> quarn_config;
};

// The framework over `arguments` with its file system state set; not started.
inline std::unique_ptr<SyncFramework> build_mirror_framework(MirrorFrameworkArguments arguments, Oracle& oracle) {
  auto framework = std::make_unique<SyncFramework>(
      std::vector<FSAdapterInfo>{get_local_fs_adapter_info(Modes::GEN4), get_quarn_fs_adapter_info(Modes::GEN4)},
      std::vector<std::shared_ptr<SyncConfig>>{arguments.local_config, arguments.quarn_config},
      arguments.framework_config, oracle, std::move(arguments.services));
  framework->set_file_system_state();
  return framework;
}

// The framework of `options`, as the application builds it; not started.
inline MirrorFramework build_mirror_framework(const MirrorFrameworkInputs& in, const FrameworkOptions& options = {}) {
  MirrorFrameworkArguments arguments = mirror_framework_arguments(in, options);
  MirrorFramework built;
  built.quarn_config = arguments.quarn_config;
  built.framework = build_mirror_framework(std::move(arguments), in.oracle);
  return built;
}

// The cloud monitor has read the event feed up to the service's end.
inline bool mirror_cloud_caught_up(SyncFramework& framework, local_service::LocalService& service) {
  auto& monitor = dynamic_cast<Gen4QuarnFSMonitor&>(*framework.adapter(framework.quarn_fs_adapter_id()).monitor());
  const auto position = monitor.gen4_scanner().stream_position();
  return position && *position == std::to_string(service.state().events().stream_end());
}

// Whether the engine looks idle now: the cloud monitor has read the feed to the service's end and its
// reader waits at the service's notifier for the next change (it asks again only once the monitor
// has taken every event read before), and no monitor or queue has work.
inline bool mirror_idle(SyncFramework& framework, local_service::LocalService& service) {
  return mirror_cloud_caught_up(framework, service) && service.waiting_long_polls() > 0 &&
         !framework.has_remaining_work();
}

// Waits until the engine is settled: idle, and idle again once the local side has heard every change
// made in the sync folder `root` before it was first seen idle. A looked-idle engine may not have
// heard yet of a change the folder's watch still holds (the test's own, or a file the engine itself
// has just written); it is not settled then.
//
// What shows that the local side has heard everything: a probe, an empty hidden file made and removed
// in the sync folder (two reports of the watch: its creation and its removal). The watch reports the
// changes of the folder one by one in the order they were made, and the local scanner counts the
// reports of ignorable names it leaves alone; once it has counted both of the probe's, it has had the
// report of every earlier change, and one that needs a walk has made the scanner busy. The probe's
// name is ignored by the syncability rules, so it neither starts nor disturbs a walk.
//
// The moment the engine was first seen idle in the round that proved it settled, or none when
// `timeout` passed first. Polls every 10 ms.
inline std::optional<std::chrono::steady_clock::time_point> wait_until_mirror_settled(
    SyncFramework& framework, local_service::LocalService& service, const std::filesystem::path& root,
    std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& monitor = dynamic_cast<Gen4LocalFSMonitor&>(*framework.adapter(framework.local_fs_adapter_id()).monitor());
  const Gen4LocalFSScanner& scanner = monitor.gen4_scanner();
  const std::filesystem::path probe = root / ".quarn-test-settle-probe";
  auto poll_until = [&](const std::function<bool()>& condition) {
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  while (true) {
    if (!poll_until([&] { return mirror_idle(framework, service); })) return std::nullopt;
    const auto idle_since = std::chrono::steady_clock::now();
    const std::uint64_t heard = scanner.notices_ignored();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make the settle probe " + probe.string());
    ::close(fd);
    ::unlink(probe.c_str());
    if (!poll_until([&] { return scanner.notices_ignored() >= heard + 2; })) return std::nullopt;
    if (mirror_idle(framework, service)) return idle_since;
  }
}

}  // namespace quarn::test_support
