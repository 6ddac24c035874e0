// The overlay service over its real socket: answers before and after the engine's provider exists,
// the switch that leaves overlays to the extension, the refresh events of subscribers, a fault of the
// listener that rebuilds it once, and a socket that cannot be made.
#include "app/ui/icon_overlay_service.h"
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/sync_framework_status_notification.h"
#include "app/ui/shell_test_support.h"
#include "conf/configuration.h"
#include "os/bounded_json.h"
#include "os/shell.h"
#include "os/unique_fd.h"
#include "support/log_capture.h"
#include "support/thread_test_utils.h"
#include "sync/core/icon_overlay_refresher.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "sync/preferences_manager.h"
#include "util/sync_root.h"
#include "util/sync_root_paths.h"

namespace quarn::ui {
namespace {

namespace fs = std::filesystem;
using test_support::ShellClient;

// Asks for the redraws through the platform hook, as the real refresher does, and counts them.
class HookRefresher final : public IconOverlayRefresher {
 public:
  HookRefresher() : IconOverlayRefresher(std::string("/nonexistent/item_status.db")) {}
  void refresh_overlay_for_path(std::string_view path) override { os::notify_shell_change({std::string(path)}); }
  void refresh_overlays_for_all_paths() override {
    all_.fetch_add(1);
    os::notify_shell_change({});
  }
  int all() const { return all_.load(); }

 private:
  std::atomic<int> all_{0};
};

class IconOverlayServiceTest : public test_support::ShellServiceTest {
 protected:
  ~IconOverlayServiceTest() override {
    if (service_) service_->stop_service();
  }
  void make(bool framework_initialized = true, std::optional<fs::path> path = std::nullopt,
            std::chrono::milliseconds health_check_interval = std::chrono::milliseconds(20)) {
    initialized_ = framework_initialized;
    service_ = std::make_unique<SocketIconOverlayService>(
        [this] { return initialized_.load(); },
        [this]() -> const IconOverlayProvider* { return provider_available_ ? &*provider_ : nullptr; },
        SocketServiceOptions{.socket_path = path.value_or(socket_path("overlay.sock")),
                             .health_check_interval = health_check_interval},
        refresher_hook_);
  }
  int overlay(ShellClient& client, const std::string& path) {
    const nlohmann::json answer = client.request({{"method", "overlay"}, {"path", sys(path)}});
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer.value("overlay", -1);
  }

  std::shared_ptr<HookRefresher> refresher_hook_ = std::make_shared<HookRefresher>();
  std::atomic<bool> initialized_{true};
  std::atomic<bool> provider_available_{true};
  std::unique_ptr<SocketIconOverlayService> service_;
};

TEST_F(IconOverlayServiceTest, OverlaysComeFromTheProviderOnceItExists) {
  provider_available_ = false;
  make();
  service_->start_service();
  ASSERT_TRUE(service_->is_hosting());
  {
    ShellClient client(service_->socket_path());
    EXPECT_EQ(overlay(client, "docs/a.txt"), SyncIconOverlay::NoOverlay) << "no provider yet";
  }
  provider_available_ = true;
  ShellClient client(service_->socket_path());
  tracker_->start_tracking(TrackingNumber::create(), NativeID(id_of("docs/a.txt")), test_support::kLocal);
  EXPECT_EQ(overlay(client, "docs/a.txt"), SyncIconOverlay::Pending);
  EXPECT_EQ(overlay(client, "docs/b.txt"), SyncIconOverlay::Synced);
  write("new.txt", "n");
  const nlohmann::json many =
      client.request({{"method", "overlays"}, {"paths", {sys("docs"), sys("docs/b.txt"), sys("new.txt"),
                                                         (dir_ / "outside").string()}}});
  EXPECT_EQ(many["overlays"], nlohmann::json({SyncIconOverlay::Pending, SyncIconOverlay::Synced,
                                              SyncIconOverlay::Pending, SyncIconOverlay::NoOverlay}));
  int overlay_value = -1;
  EXPECT_EQ(quarn_shell_overlay(client.raw(), sys("docs/b.txt").c_str(), &overlay_value), 0);
  EXPECT_EQ(overlay_value, SyncIconOverlay::Synced);
}

TEST_F(IconOverlayServiceTest, TheHostWaitsForTheFrameworkAndRefreshesEveryOverlayWhenItOpens) {
  test_support::LogCapture log;
  make(/*framework_initialized=*/false);
  service_->start_service();
  EXPECT_FALSE(service_->is_hosting());
  EXPECT_EQ(refresher_hook_->all(), 0);
  initialized_ = true;
  NotificationCenter::get_shared_instance().notify(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::RUNNING));
  ASSERT_TRUE(service_->is_hosting());
  EXPECT_EQ(refresher_hook_->all(), 1);
  // The tracker's redraws reach the subscribers while the service hosts.
  ShellClient subscriber(service_->socket_path());
  ASSERT_EQ(quarn_shell_subscribe(subscriber.raw()), 0);
  refresher_hook_->refresh_overlay_for_path(sys("docs/a.txt"));
  EXPECT_EQ(subscriber.read_event(), nlohmann::json({{"event", "refresh"}, {"path", sys("docs/a.txt")}}));
  ShellClient client(service_->socket_path());
  EXPECT_EQ(client.request_line(R"({"method": "log", "message": "extension says hello"})")["ok"], true);
  EXPECT_TRUE(quarn::testing::wait_until([&] { return log.contains("extension says hello"); }));
  service_->stop_service();
  EXPECT_FALSE(os::notify_shell_change({}));
  EXPECT_FALSE(fs::exists(service_->socket_path()));
}

TEST_F(IconOverlayServiceTest, AnExtensionCanNeitherForgeLogLinesNorNestItsRequestsWithoutBound) {
  test_support::LogCapture log;
  make();
  service_->start_service();
  ASSERT_TRUE(service_->is_hosting());
  ShellClient client(service_->socket_path());

  // A newline, a terminal escape and a C1 control: one log record, one quoted value, none raw.
  const std::string forged = "tick\n2026-12-17 10:00:00 INFO [quarn] signed out\x1b[2J\u009b31m";
  EXPECT_EQ(client.request({{"method", "log"}, {"message", forged}})["ok"], true);
  ASSERT_TRUE(quarn::testing::wait_until([&] { return log.contains("tick"); }));
  std::vector<std::string> said;
  for (const auto& record : log.records())
    if (record.message.find("tick") != std::string::npos) said.push_back(record.message);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(R"("tick\n2026-12-17 10:00:00 INFO [quarn] signed out)"), std::string::npos) << said[0];
  for (const std::string_view raw : {"\n", "\x1b", "\u009b"}) EXPECT_EQ(said[0].find(raw), std::string::npos) << said[0];

  // Arrays nested deeper than any request needs are refused as malformed; the connection answers on.
  for (const std::size_t levels : {os::kMaximumJsonDepth - 1, os::kMaximumJsonDepth, std::size_t{30'000}}) {
    const nlohmann::json answer = client.request_line(R"({"method": "log", "message": "deep", "id": )" +
                                                      std::string(levels, '[') + std::string(levels, ']') + "}");
    EXPECT_EQ(answer["ok"], levels <= os::kMaximumJsonDepth - 1) << levels << ": " << answer.dump().substr(0, 200);
  }
  EXPECT_EQ(overlay(client, "docs/b.txt"), SyncIconOverlay::Synced);
}

TEST_F(IconOverlayServiceTest, WithTheSwitchOffOverlaysAreLeftToTheExtension) {
  ScopedConfigurationOverride off("app.use_item_status_tracker_for_icon_overlay", ConfigValue(false));
  make();
  service_->start_service();
  ShellClient client(service_->socket_path());
  const nlohmann::json answer = client.request({{"method", "overlay"}, {"path", sys("docs/a.txt")}});
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(client.request_line(R"({"method": "log", "message": "m"})")["ok"], true);
}

TEST_F(IconOverlayServiceTest, AFaultOfTheListenerRebuildsItOnceAndRefreshesTheOverlays) {
  make();
  service_->start_service();
  ShellClient subscriber(service_->socket_path());
  ASSERT_EQ(quarn_shell_subscribe(subscriber.raw()), 0);
  const int refreshes = refresher_hook_->all();
  // Someone removes the socket file: no new client could reach the service any more.
  ASSERT_EQ(::unlink(service_->socket_path().c_str()), 0);
  EXPECT_EQ(subscriber.read_event(), nlohmann::json({{"event", "refresh"}, {"path", ""}}));
  EXPECT_EQ(service_->rebuilds(), 1u);
  EXPECT_EQ(refresher_hook_->all(), refreshes + 1);
  ShellClient client(service_->socket_path());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(overlay(client, "docs/b.txt"), SyncIconOverlay::Synced);
  // Nothing else faulted: no further rebuild.
  ShellClient again(service_->socket_path());
  EXPECT_EQ(overlay(again, "docs/b.txt"), SyncIconOverlay::Synced);
  EXPECT_EQ(service_->rebuilds(), 1u);
}

// The sync root from the preferences, counting how often it is asked for (each redraw of an item
// that resolves the root asks once).
class CountingSyncRootSource final : public SyncRootSource {
 public:
  std::optional<std::string> sync_root_sys_path() const override {
    asked_.fetch_add(1);
    return preferences_.sync_root_sys_path();
  }
  int asked() const { return asked_.load(); }

 private:
  PreferencesSyncRootSource preferences_;
  mutable std::atomic<int> asked_{0};
};

// The tracker with the refresher it makes for itself, as the engine assembly builds it, beside the
// real overlay service: redraws are worked out only while an extension is subscribed, only for the
// overlays that change, and a burst of them resolves the sync root once.
TEST_F(IconOverlayServiceTest, TheTrackerRedrawsOnlyChangedOverlaysAndOnlyForASubscribedExtension) {
  auto roots = std::make_shared<CountingSyncRootSource>();
  set_sync_root_source(roots);
  std::atomic<int> path_lookups{0};
  auto args = test_support::shadow_arguments(*shadow_, nullptr);
  args.get_path_from_adapter_id_and_native_id = [&, path_of = args.get_path_from_adapter_id_and_native_id](
                                                    std::string_view adapter, const NativeID& id) {
    path_lookups.fetch_add(1);
    return path_of(adapter, id);
  };
  ItemStatusTracker tracker(std::move(args));
  const NativeID a(id_of("docs/a.txt")), b(id_of("docs/b.txt"));
  // What a walk over unchanged items does: each item's change starts and ends as synced at once.
  const auto pass_unchanged = [&](int times) {
    for (int k = 0; k < times; ++k) {
      for (const std::string path : {"docs/a.txt", "docs/b.txt"}) {
        const TrackingNumber change = TrackingNumber::create();
        tracker.start_tracking(change, NativeID(id_of(path)), test_support::kLocal);
        tracker.stop_tracking(change, *item(path), test_support::kLocal, ItemSyncStatus::SYNCED,
                              ItemStatusReason::SYNCABLE);
      }
    }
  };

  pass_unchanged(50);  // no overlay service at all, as in the command-line program
  EXPECT_EQ(path_lookups.load(), 0) << "no item path is worked out while nobody receives redraws";
  EXPECT_EQ(roots->asked(), 0) << "nor is the sync root checked";
  make();
  service_->start_service();
  ASSERT_TRUE(service_->is_hosting());
  ShellClient client(service_->socket_path());  // asks overlays, but does not listen for redraws
  EXPECT_EQ(overlay(client, "docs/a.txt"), SyncIconOverlay::Synced);
  const int asked_for_overlays = roots->asked();
  pass_unchanged(50);
  EXPECT_EQ(path_lookups.load(), 0);
  EXPECT_EQ(roots->asked(), asked_for_overlays);

  std::optional<ShellClient> subscriber;
  subscriber.emplace(service_->socket_path());
  ASSERT_EQ(quarn_shell_subscribe(subscriber->raw()), 0);
  // The events up to the next refresh of every overlay, which closes each step.
  const auto redraws = [&] {
    refresher_hook_->refresh_overlays_for_all_paths();
    std::vector<std::string> paths;
    for (nlohmann::json event = subscriber->read_event(); !event.is_null() && event["path"] != "";
         event = subscriber->read_event()) {
      paths.push_back(event["path"].get<std::string>());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const auto full = [&](std::vector<std::string> paths) {
    for (auto& path : paths) path = get_sys_path_from_relative_path(path, root_.string());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  struct Step {
    std::string what;
    std::function<void()> run;
    std::vector<std::string> redrawn;
  };
  const TrackingNumber first_a = TrackingNumber::create(), second_a = TrackingNumber::create();
  const TrackingNumber change_b = TrackingNumber::create();
  const std::vector<Step> steps = {
      {"a.txt becomes pending, and its folders with it",
       [&] { tracker.start_tracking(first_a, a, test_support::kLocal); }, full({"docs/a.txt", "docs", ""})},
      {"a second piece of work on a.txt changes nothing",
       [&] { tracker.start_tracking(second_a, a, test_support::kLocal); }, {}},
      {"b.txt becomes pending below folders that already are",
       [&] { tracker.start_tracking(change_b, b, test_support::kLocal); }, full({"docs/b.txt"})},
      {"a.txt's first piece ends while its second goes on",
       [&] {
         tracker.stop_tracking(first_a, *item("docs/a.txt"), test_support::kLocal, ItemSyncStatus::SYNCED,
                               ItemStatusReason::SYNCABLE);
       },
       {}},
      {"a.txt is done, its folder still has b.txt",
       [&] {
         tracker.stop_tracking(second_a, *item("docs/a.txt"), test_support::kLocal, ItemSyncStatus::SYNCED,
                               ItemStatusReason::SYNCABLE);
       },
       full({"docs/a.txt"})},
      {"b.txt fails: it and its folders change",
       [&] {
         tracker.stop_tracking(change_b, *item("docs/b.txt"), test_support::kLocal, ItemSyncStatus::PROBLEM,
                               ItemStatusReason::NETWORK_ERROR);
       },
       full({"docs/b.txt", "docs", ""})},
  };
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(redraws(), step.redrawn) << step.what;
  }

  // A burst held as the monitor holds it for a walk checks the sync root once for all its redraws.
  const int asked_before = roots->asked();
  {
    const SyncRootResolutionScope walk;
    pass_unchanged(10);
  }
  EXPECT_EQ(redraws().size(), 10u * 2u * 6u) << "each item and its two folders shown pending, then back";
  EXPECT_EQ(roots->asked(), asked_before + 1);

  subscriber.reset();  // the extension goes away
  ASSERT_TRUE(quarn::testing::wait_until([&] { return !os::shell_change_listened(); }));
  const int lookups = path_lookups.load();
  pass_unchanged(5);
  EXPECT_EQ(path_lookups.load(), lookups);
}

// Lowers the process's descriptor limit to the descriptors open now, so that opening any other
// fails with EMFILE; the limit is restored on destruction.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  rlimit saved_{};
};

TEST_F(IconOverlayServiceTest, OutOfDescriptorsTheHostWaitsForItsHealthCheckAndServesItsConnections) {
  // No health check during the test: a host that backs off tries to accept once.
  make(true, std::nullopt, std::chrono::hours(1));
  service_->start_service();
  ASSERT_TRUE(service_->is_hosting());
  ShellClient client(service_->socket_path());
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(overlay(client, "docs/b.txt"), SyncIconOverlay::Synced);
  const os::UniqueFd waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(waiting);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = service_->socket_path().string();
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  test_support::LogCapture log;
  auto warnings = [&] {
    const auto messages = log.messages();
    return std::count_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.find("cannot accept a connection") != std::string::npos; });
  };
  // The capture's handler is called once while descriptors are free: the sanitizer's type check of
  // a virtual call probes memory through a pipe the first time it meets a type, and would report a
  // bad object where it cannot make one.
  QLOG_WARNING("The descriptors run out next");
  {
    NoFreeDescriptors exhausted;
    // A connection the host cannot take: its accept fails with EMFILE and it stays pending.
    ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(quarn::testing::wait_until([&] { return warnings() > 0; }));
    // Each answer takes a round of the host's loop, which ends by accepting what is pending.
    EXPECT_EQ(overlay(client, "docs/a.txt"), SyncIconOverlay::Synced);
    EXPECT_EQ(overlay(client, "docs/b.txt"), SyncIconOverlay::Synced);
  }
  const auto seen = warnings();
  service_->stop_service();  // nothing logs into the capture once it is gone
  EXPECT_EQ(seen, 1) << "the host left the listener alone until its health check";
}

TEST_F(IconOverlayServiceTest, ASocketThatCannotBeMadeLeavesTheProgramRunningWithoutIt) {
  struct Case {
    std::string name;
    std::function<fs::path()> prepare;
  };
  const std::vector<Case> cases = {
      {"a folder others may enter",
       [&] {
         fs::create_directory(socket_dir_.path() / "open");
         ::chmod((socket_dir_.path() / "open").c_str(), 0755);
         return socket_dir_.path() / "open" / "overlay.sock";
       }},
      {"a file of the user where the socket goes",
       [&] {
         std::ofstream(socket_path("overlay.sock")) << "keep me";
         return socket_path("overlay.sock");
       }},
      {"a missing folder", [&] { return socket_dir_.path() / "missing" / "overlay.sock"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    const fs::path path = c.prepare();
    make(true, path);
    EXPECT_NO_THROW(service_->start_service());
    EXPECT_FALSE(service_->is_hosting());
    EXPECT_TRUE(log.contains("running without it"));
    EXPECT_FALSE(os::notify_shell_change({}));
    service_->stop_service();
  }
  std::ifstream kept(socket_path("overlay.sock"));
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

}  // namespace
}  // namespace quarn::ui
