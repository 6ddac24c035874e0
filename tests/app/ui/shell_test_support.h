// For the tests of the shell-integration services: a sync root on the disk with the local
// monitor's shadow of it and a real item status tracker over that shadow, a private socket folder,
// and a client over the real sockets (the C client library of tools/shell_client).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/local_os_fs/local_os_fs.h"
#include "quarn_shell_client.h"
#include "support/item_status_sides.h"
#include "support/sync_root_fixture.h"
#include "support/temp_dir.h"
#include "sync/adapter/local_native_state_builder.h"
#include "sync/core/icon_overlay.h"
#include "sync/core/item_state.h"
#include "sync/core/item_status_tracker.h"
#include "sync/monitor/logical_item_shadow.h"
#include "sync/monitor/native_id_item_id_mapper.h"
#include "util/notification_center.h"
#include "util/sync_app_status_notification.h"

namespace quarn::test_support {

// One connection of the C client; answers parsed.
class ShellClient {
 public:
  explicit ShellClient(const std::filesystem::path& socket_path)
      : connection_(quarn_shell_connect(socket_path.c_str())) {}
  ~ShellClient() { quarn_shell_close(connection_); }
  ShellClient(const ShellClient&) = delete;
  ShellClient& operator=(const ShellClient&) = delete;

  bool connected() const { return connection_ != nullptr; }
  // The answer to one raw request line; null when no answer came.
  nlohmann::json request_line(const std::string& line) {
    char* answer = quarn_shell_request(connection_, line.c_str());
    if (answer == nullptr) return nullptr;
    nlohmann::json parsed = nlohmann::json::parse(answer);
    free(answer);
    return parsed;
  }
  nlohmann::json request(const nlohmann::json& request_object) { return request_line(request_object.dump()); }
  nlohmann::json get_menu(const std::vector<std::string>& paths) {
    return request({{"method", "get_menu"}, {"paths", paths}});
  }
  nlohmann::json perform(const std::vector<std::string>& paths, const std::string& identifier) {
    return request({{"method", "perform"}, {"paths", paths}, {"identifier", identifier}});
  }
  // The next line the service pushes; null when the connection ended.
  nlohmann::json read_event() {
    char* line = quarn_shell_read_line(connection_);
    if (line == nullptr) return nullptr;
    nlohmann::json parsed = nlohmann::json::parse(line);
    free(line);
    return parsed;
  }
  quarn_shell_connection* raw() const { return connection_; }

 private:
  quarn_shell_connection* connection_;
};

// The sync root "docs/a.txt", "docs/b.txt", "empty/" in the shadow, and a tracker over it.
class ShellServiceTest : public SyncRootTest {
 protected:
  ShellServiceTest() {
    tracking_number::configure(8);
    set_preference(PreferenceKey::USER_ID, "me");
    write("docs/a.txt", "a");
    write("docs/b.txt", "b");
    std::filesystem::create_directory(root_ / "empty");
    local_os_fs_.emplace(root_.string());
    builder_.emplace(*local_os_fs_);
    shadow_.emplace(std::make_unique<LocalNativeIDItemIDMapper>());
    add_to_shadow("", std::nullopt);
    add_to_shadow("docs", "");
    add_to_shadow("docs/a.txt", "docs");
    add_to_shadow("docs/b.txt", "docs");
    add_to_shadow("empty", "");
    make_tracker();
    std::filesystem::create_directory(socket_dir_.path() / "run");
    ::chmod((socket_dir_.path() / "run").c_str(), 0700);
  }

  // A tracker that knows the cloud counterpart "q1" of docs/a.txt (for locks).
  void make_tracker() {
    auto args = shadow_arguments(*shadow_, refresher_);
    const LocalNativeID local = id_of("docs/a.txt");
    args.native_id_translators[kQuarn] = [local](const NativeID& id) -> std::optional<LocalNativeID> {
      if (std::get<QuarnNativeID>(id) == QuarnNativeID("q1", ItemType::FILE)) return local;
      return std::nullopt;
    };
    tracker_.emplace(std::move(args));
    provider_.emplace(kLocal, [this](const NativeID& id) { return shadow_->contains_native_id(id); }, *tracker_);
  }
  void add_to_shadow(const std::string& path, const std::optional<std::string>& parent) {
    std::optional<LocalNativeID> parent_id;
    if (parent) parent_id = id_of(*parent);
    auto state = builder_->native_state(path, parent_id);
    ids_[path] = state->local_native_id();
    shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(state);
  }
  LocalNativeID id_of(const std::string& path) const { return ids_.at(path); }
  std::string sys(const std::string& path) const { return (root_ / path).string(); }
  std::filesystem::path socket_path(const std::string& name) const { return socket_dir_.path() / "run" / name; }

  std::shared_ptr<const LocalItemState> item(const std::string& path) const {
    return LocalItemState::make({.item_id = 3, .item_type = ItemType::FILE, .name = "x", .is_deleted = false,
                                 .native_id = id_of(path)});
  }
  void mark(const std::string& path, int status, std::string_view reason) {
    tracker_->stop_tracking(TrackingNumber::create(), *item(path), kLocal, status, reason);
  }
  // docs/a.txt locked on the cloud side by `owner`, or unlocked.
  void lock_a(std::optional<std::string> owner);

  static void post_status(std::string_view status) {
    SyncAppStatusDetail detail = DEFAULT_SYNC_APP_STATUS_DETAIL;
    detail.set_flag(SyncAppStatusValue::LOGGED_OUT, false);
    if (status != SyncAppStatusValue::SETUP) detail.set_flag(status, true);
    NotificationCenter::get_shared_instance().notify(SyncAppStatusNotification(detail, status));
  }

  std::shared_ptr<RecordingRefresher> refresher_ = std::make_shared<RecordingRefresher>();
  std::optional<LocalOSFS> local_os_fs_;
  std::optional<LocalNativeStateBuilder> builder_;
  std::optional<LogicalItemShadow> shadow_;
  std::optional<ItemStatusTracker> tracker_;
  std::optional<IconOverlayProvider> provider_;
  std::map<std::string, LocalNativeID> ids_;
  TempDir socket_dir_;
};

}  // namespace quarn::test_support
