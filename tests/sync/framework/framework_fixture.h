// The end-to-end harness of the sync engine: the loopback service over real HTTPS with one signed-in
// user, a temporary sync folder and data folder, the three configurations built as the application
// builds them (framework, local side, cloud side; support/mirror_framework_setup.h, shared with the
// benchmarks), and the real sync framework started in the test process. Scenarios change either
// side as a user would, wait until the engine settles, and compare both trees as a user sees them.
//
//   SyncFramework& framework = build_framework();
//   start();
//   write("docs/a.txt", "hello");
//   ASSERT_TRUE(wait_until_settled()) << describe();
//   expect_converged();
//
// "Settled": the cloud monitor has read the event feed up to the service's end, no monitor or queue
// has work, and that still holds once the local side has heard every change made in the sync folder
// before (support/mirror_framework_setup.h: a probe file whose report comes after theirs).
// "Converged": both trees are equal (names, folders, contents), every local item's last-sync pair
// names the cloud item at the same path, no queue holds an event and the problem list is as
// expected.
//
// Ownership: the fixture owns (or shares) the framework and stops it (WAIT_FOR_THREAD_STOP) before the
// service.
// The service is the fixture's; the test thread drives everything.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "db_model/db_file_policies.h"
#include "desktop_utils/log/handler.h"
#include "desktop_utils/log/logger.h"
#include "log/config.h"
#include "platform/file_manager/file_manager.h"
#include "util/sync_root.h"
#include "local_service/local_service.h"
#include "local_service/service_state.h"
#include "support/api_test_support.h"
#include "support/db_test_support.h"
#include "support/mirror_framework_setup.h"
#include "table_schemas/control_event.h"
#include "table_schemas/persistent_state.h"
#include "sync/adapter/local_fs_adapter.h"
#include "sync/adapter/quarn_fs_adapter.h"
#include "sync/core/item_status_tracker.h"
#include "sync/core/last_sync_item_store.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/core/sync_event_queue.h"
#include "sync/framework/sync_framework.h"
#include "sync/monitor/quarn/gen4/gen4_quarn_fs_monitor.h"
#include "sync/preferences_manager.h"
#include "util/network/loopback_fixture.h"
#include "util/network/network_layer.h"
#include "util/tracking_number/tracking_number.h"

namespace quarn::test_support {

// Tells, from its construction, which monitor threads wait at their gates (by the thread's name,
// "LocalFSMonitor" or "QuarnFSMonitor"). A monitor's thread finds its gate closed when it is paused,
// and the cloud monitor's also while it waits for the feed; it logs "Execution is being
// suspended..." right before it waits there and "Execution is resuming" once the gate has opened. A
// thread that waits at a gate whose reasons hold the pause (FSMonitor::gate_reasons) takes no
// further change and flushes nothing into its queue until it is resumed. Build it before the
// framework starts, so that it hears every wait. Listens on "quarn_root" at INFO at least while it
// lives; records may come from any thread.
class MonitorGates {
 public:
  MonitorGates() : logger_(log::logger_named("quarn_root")), previous_level_(logger_.level()) {
    if (previous_level_ == log::Level::NOTSET || previous_level_ > log::Level::INFO) logger_.set_level(log::Level::INFO);
    logger_.add_handler(counter_);
  }
  ~MonitorGates() {
    logger_.remove_handler(counter_);
    logger_.set_level(previous_level_);
  }
  MonitorGates(const MonitorGates&) = delete;
  MonitorGates& operator=(const MonitorGates&) = delete;

  // Whether the thread waits at its gate now.
  bool waiting(const std::string& thread_name) const { return counter_->waiting(thread_name); }
  // "Gate waits: LocalFSMonitor 2 suspended, 1 resumed; ..." for a failure's message.
  std::string describe() const { return counter_->describe(); }

 private:
  class Counter final : public log::Handler {
   public:
    bool waiting(const std::string& thread_name) const {
      std::lock_guard lock(mutex_);
      const auto found = counts_.find(thread_name);
      return found != counts_.end() && found->second.suspended > found->second.resumed;
    }
    std::string describe() const {
      std::lock_guard lock(mutex_);
      std::string text = "Gate waits:";
      for (const auto& [thread_name, count] : counts_)
        text += fmt::format(" {} {} suspended, {} resumed;", thread_name, count.suspended, count.resumed);
      return text + "\n";
    }

   protected:
    void emit(const log::LogRecord& record) override {
      const bool suspended = record.msg == "Execution is being suspended...";
      if (!suspended && record.msg != "Execution is resuming") return;
      std::lock_guard lock(mutex_);
      Counts& counts = counts_[record.thread_name];
      ++(suspended ? counts.suspended : counts.resumed);
    }

   private:
    struct Counts {
      std::uint64_t suspended = 0;
      std::uint64_t resumed = 0;
    };
    mutable std::mutex mutex_;  // guards counts_
    std::map<std::string, Counts> counts_;
  };

  log::Logger& logger_;
  const log::Level previous_level_;
  const std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

class FrameworkTest : public LoopbackServiceTest {
 protected:

  void SetUp() override {
    LoopbackServiceTest::SetUp();
    configure_service_addresses();
    alice = service->user_id("alice@example.com");
    root_ = dir.path() / "Quarn Sync";
    std::filesystem::create_directories(root_);
    struct stat st {};
    ASSERT_EQ(::stat(root_.c_str(), &st), 0);
    root_inode_ = static_cast<std::int64_t>(st.st_ino);
    prepare_application_state();
  }

  // What the application has done by the time it builds the framework: the databases placed in
  // its data folder, the signed-in user, the sync folder in the preferences, the session and the
  // network layer.
  void prepare_application_state() {
    MirrorApplicationState state = prepare_mirror_application_state(alice, root_, root_inode_, token, session_options());
    db_path_ = std::move(state.db_path);
    icon_db_path_ = std::move(state.icon_db_path);
    monitor_db_path_ = std::move(state.monitor_db_path);
    data_ = std::move(state.data);
    session_ = std::move(state.session);
    network_ = std::move(state.network);
  }

  void TearDown() override {
    destroy_framework();
    close_all_db_families();
    // Tests of one process share the data folder: the next one starts with none.
    std::error_code ignored;
    std::filesystem::remove_all(data_, ignored);
    LoopbackServiceTest::TearDown();
  }

  MirrorFrameworkInputs framework_inputs() {
    return {.state = {.db_path = db_path_,
                      .icon_db_path = icon_db_path_,
                      .monitor_db_path = monitor_db_path_,
                      .data = data_,
                      .session = session_,
                      .network = network_},
            .user = alice,
            .root = root_,
            .root_inode = root_inode_,
            .oracle = oracle_,
            .session_options = session_options()};
  }

  // What the framework is built from: the three configurations as the application builds them,
  // and the services.
  using FrameworkArguments = MirrorFrameworkArguments;
  FrameworkArguments framework_arguments(FrameworkOptions options = {}) {
    FrameworkArguments arguments = mirror_framework_arguments(framework_inputs(), options);
    quarn_config_ = arguments.quarn_config;
    return arguments;
  }

  // The framework over the arguments of `options`.
  SyncFramework& build_framework(FrameworkOptions options = {}) {
    framework_ = build_mirror_framework(framework_arguments(options), oracle_);
    return *framework_;
  }

  void start() { framework_->control(SyncControl::START); }
  void stop(SyncControlFlags flags = {SyncControlFlag::WAIT_FOR_THREAD_STOP}) {
    framework_->control(SyncControl::STOP, flags);
  }
  void destroy_framework() {
    if (!framework_) return;
    if (framework_->has_started() && framework_->control_state() != SyncControlState::IDLE_BUT_NOT_STARTABLE_AGAIN)
      stop();
    framework_.reset();
    close_all_db_families();
  }
  SyncFramework& framework() { return *framework_; }

  // ---- The user's changes in the sync folder.
  std::filesystem::path local(const std::string& path) const { return root_ / path; }
  void write(const std::string& path, const std::string& text) const {
    std::filesystem::create_directories(local(path).parent_path());
    std::ofstream(local(path), std::ios::binary | std::ios::trunc) << text;
  }
  // Writes beside the target and renames over it, as editors save.
  void atomic_save(const std::string& path, const std::string& text) const {
    const std::filesystem::path temporary = local(path).parent_path() / ("." + local(path).filename().string() + ".tmp");
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(temporary, local(path));
  }
  std::string read(const std::string& path) const {
    std::ifstream in(local(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // ---- The service.
  std::optional<local_service::Id> cloud_id(const std::string& path) { return service->find(alice, path); }
  local_service::Id cloud_folder(const std::string& path) {
    if (path.empty()) return local_service::kRootId;
    const auto id = cloud_id(path);
    if (!id) throw std::runtime_error("no cloud item " + path);
    return *id;
  }
  std::vector<local_service::LoggedRequest> requests_to(const std::string& method, const std::string& path_prefix) {
    std::vector<local_service::LoggedRequest> found;
    for (auto& request : service->requests())
      if (request.method == method && request.path.rfind(path_prefix, 0) == 0) found.push_back(request);
    return found;
  }
  std::size_t uploads() {
    return requests_to("POST", "/api/2.0/files/").size();
  }
  // Content reads: the download address a file's information names ("/d/<id>/<version>"), or the
  // content endpoint.
  std::size_t content_downloads(std::optional<local_service::Id> file = std::nullopt) {
    std::size_t count = 0;
    const std::string prefix = file ? fmt::format("/d/{}/", *file) : std::string("/d/");
    count += requests_to("GET", prefix).size();
    for (auto& request : requests_to("GET", "/2.0/files/"))
      if (request.path.ends_with("/content") && (!file || request.path == fmt::format("/2.0/files/{}/content", *file)))
        ++count;
    return count;
  }

  // ---- Trees, as a user sees them: "docs/" for a folder, "docs/a.txt=hello" for a file.
  std::vector<std::string> local_tree() const {
    std::vector<std::string> lines;
    for (auto it = std::filesystem::recursive_directory_iterator(root_); it != std::filesystem::recursive_directory_iterator();
         ++it) {
      const std::string path = std::filesystem::relative(it->path(), root_).string();
      if (it->is_directory()) {
        lines.push_back(path + "/");
      } else {
        lines.push_back(path + "=" + read(path));
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  std::vector<std::string> cloud_tree() {
    std::vector<std::string> lines;
    auto& items = service->state().items();
    std::vector<std::pair<local_service::Id, std::string>> folders{{local_service::kRootId, ""}};
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const auto [folder, prefix] = folders[i];
      for (const auto& child : items.children_of(alice, folder)) {
        const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
        if (child.type == "folder") {
          lines.push_back(path + "/");
          folders.emplace_back(child.id, path);
        } else {
          lines.push_back(path + "=" + local_service::read_all(*items.content_of(child.id)));
        }
      }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // ---- Waiting.
  bool cloud_caught_up() { return mirror_cloud_caught_up(*framework_, *service); }
  bool wait_until_settled(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return wait_until_mirror_settled(*framework_, *service, root_, timeout).has_value();
  }

  // ---- What a scenario ends with.
  std::string describe() {
    std::string text = "Local tree:\n";
    for (const auto& line : local_tree()) text += "  " + line + "\n";
    text += "Cloud tree:\n";
    for (const auto& line : cloud_tree()) text += "  " + line + "\n";
    if (framework_) {
      for (const auto& id : framework_->fs_adapter_ids()) {
        text += id + " queue:\n";
        for (const auto& event : framework_->sync_event_queue(id).queued_events())
          text += "  " + event->to_string_without_edges() + "\n";
      }
      text += "Problems:\n";
      for (const auto& [path, reason] : framework_->problem_items()) text += "  " + path + ": " + reason + "\n";
      text += fmt::format("Last-sync pairs: {}\n", framework_->last_sync_item_count());
    }
    return text;
  }

  // Every local item's last-sync pair names the cloud item at the same path; empty when so.
  std::vector<std::string> pair_mismatches() {
    std::vector<std::string> mismatches;
    LocalOSFS fs(root_.string());
    for (auto it = std::filesystem::recursive_directory_iterator(root_); it != std::filesystem::recursive_directory_iterator();
         ++it) {
      const std::string path = std::filesystem::relative(it->path(), root_).string();
      const FileInfo info = fs.extended_api().get_file_info_from_path(path, false);
      const auto quarn = framework_->quarn_info_for_local_native_id(info.native_id);
      const auto expected = cloud_id(path);
      if (!quarn) {
        mismatches.push_back(path + ": no last-sync pair");
      } else if (!expected || std::get<1>(*quarn) != std::to_string(*expected)) {
        mismatches.push_back(fmt::format("{}: paired with cloud item {}", path, std::get<1>(*quarn)));
      }
    }
    return mismatches;
  }

  void expect_converged(const std::vector<std::pair<std::string, std::string>>& expected_problems = {}) {
    EXPECT_EQ(local_tree(), cloud_tree()) << describe();
    EXPECT_EQ(pair_mismatches(), std::vector<std::string>{}) << describe();
    for (const auto& id : framework_->fs_adapter_ids())
      EXPECT_TRUE(framework_->sync_event_queue(id).queued_events().empty()) << describe();
    EXPECT_EQ(framework_->problem_items(), expected_problems) << describe();
  }

  local_service::Id alice = 0;
  Oracle oracle_;
  std::filesystem::path root_;
  std::filesystem::path data_;
  // The application's database files (placed once, in the data folder of the run mode at start).
  std::string db_path_;
  std::string icon_db_path_;
  std::string monitor_db_path_;
  std::int64_t root_inode_ = 0;
  std::shared_ptr<RenewableToken> session_;
  std::shared_ptr<NetworkLayer> network_;
  std::shared_ptr<QuarnFSSyncConfig> quarn_config_;
  // Shared with the owner of a framework built elsewhere (the application's controller).
  std::shared_ptr<SyncFramework> framework_;
};

}  // namespace quarn::test_support
