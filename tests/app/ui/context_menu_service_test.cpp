// The context-menu service over its real socket: the menus of items in every state, under every
// application status and in both modes; which selections get none; clicks that run an action on
// its own worker and clicks that are refused; the per-user restriction of the socket.
#include "app/ui/context_menu_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/sync_framework_status_notification.h"
#include "app/ui/shell_test_support.h"
#include "app/ui/ui_notifications.h"
#include "app/ui/context_menu_notifications.h"
#include "sync/fs_sync_api/remove_folder_notification.h"
#include "conf/configuration.h"
#include "desktop_utils/thread_utils.h"
#include "support/api_test_support.h"
#include "support/log_capture.h"
#include "support/notification_recorder.h"
#include "support/run_program.h"
#include "support/scoped_environment_variable.h"
#include "support/thread_test_utils.h"
#include "os/unix_stream_socket.h"
#include <fstream>
#include <sys/socket.h>
#include "sync/core/item_status_reason.h"
#include "util/sync_app_status_value.h"

namespace quarn::ui {
namespace {

namespace fs = std::filesystem;
using test_support::NotificationRecorder;
using test_support::ShellClient;
using Status = SyncAppStatusValue;

// A controller that knows no item: the items info provider answers without cloud ids.
class EmptyController final : public LocalItemsInfoController {
 public:
  std::optional<QuarnInfo> quarn_info_for_local_native_id(const LocalNativeID&) const override { return std::nullopt; }
  std::optional<SyncInfo> sync_info_for_local_item_path(const std::string&) const override { return std::nullopt; }
  const IconOverlayProvider* icon_overlay_provider() const override { return nullptr; }
};

// A submenu item as (identifier, enabled, tooltip).
struct Entry {
  // The identifier is the key that a click sends back in perform, so the tests compare it rather
  // than a visible title.
  std::string identifier;
  bool enabled;
  std::string tooltip;
  // Equality covers all three fields, so comparing two vectors of entries also checks their number
  // and order.
  bool operator==(const Entry&) const = default;
};

// Runs one SocketContextMenuService per test on top of the shell fixture, which supplies the sync
// folder, the tracker and the helpers used below, such as sys, mark, lock_a and post_status. Each
// test calls start() itself, because some need an uninitialised framework, another socket path, or
// files that exist first.
class ContextMenuServiceTest : public test_support::ShellServiceTest {
 protected:
  // With a controller that knows no item, VIEW_ON_QUARN cannot build a web address and posts
  // CannotConstructWebAppURLNotification instead, which the click tests use as the visible sign of
  // an action.
  ContextMenuServiceTest() {
    items_info_->set_controller(std::make_shared<EmptyController>());
  }
  // The service's callbacks capture this and read members of this class and its base, so the
  // service has to stop while those are still alive. The pointer is null when a test never called
  // start() or has already reset it.
  ~ContextMenuServiceTest() override {
    if (service_) service_->stop_service();
  }

  // Builds and starts the service. Passing false for the framework flag leaves the service without
  // a host until a framework status notification arrives, and a path replaces the default socket
  // in the fixture's own folder.
  void start(bool framework_initialized = true, std::optional<fs::path> path = std::nullopt) {
    // Set before the service exists, since its callback may read the flag as early as
    // start_service().
    initialized_ = framework_initialized;
    service_ = std::make_unique<SocketContextMenuService>(
        ShellServiceDependencies{.local_items_info_provider = items_info_,
                                 .get_sync_framework_initialized = [this] { return initialized_.load(); },
                                 .get_icon_overlay_provider = [this]() -> const IconOverlayProvider* {
                                   return &*provider_;
                                 },
                                 .get_item_status_tracker = [this]() -> const ItemStatusTracker* {
                                   // Reads tracker_ at call time rather than keeping a pointer
                                   // from start(). The menu table depends on this, because it
                                   // calls make_tracker() for each case while one service keeps
                                   // running.
                                   return &*tracker_;
                                 }},
        ContextMenuBehavior::create(items_info_, {.session = std::make_shared<test_support::FixedToken>("t")}),
        SocketServiceOptions{.socket_path = path.value_or(socket_path("shellmenu.sock"))});
    service_->start_service();
  }

  // The submenu's items; the frame is checked on the way.
  static std::vector<Entry> entries(const nlohmann::json& answer) {
    // Only EXPECT macros are possible here, because the ASSERT ones need a function that returns
    // void.
    EXPECT_EQ(answer["ok"], true) << answer;
    const nlohmann::json& menu = answer["menu"];
    // A null menu becomes an empty list, so a test that expects a non-empty result is really
    // checking that a menu was offered at all.
    if (menu.is_null()) return {};
    EXPECT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0]["identifier"], "TOP_SEPARATOR");
    EXPECT_EQ(menu[0]["type"], "separator");
    EXPECT_EQ(menu[1]["identifier"], "QUARN_SUBMENU");
    EXPECT_EQ(menu[1]["title"], Configuration::get_shared_instance().get_string("client.app_name"));
    EXPECT_EQ(menu[2]["identifier"], "BOTTOM_SEPARATOR");
    std::vector<Entry> found;
    for (const auto& child : menu[1]["children"]) {
      // The JSON values convert implicitly to string and bool, so a child with a field of the
      // wrong type throws and fails the test instead of comparing as a default.
      found.push_back({child["identifier"], child["enabled"], child["tooltip"]});
    }
    return found;
  }

  std::shared_ptr<LocalItemsInfoProvider> items_info_ = std::make_shared<LocalItemsInfoProvider>();
  // Atomic because the test thread writes it while the service may read it from a thread of its
  // own.
  std::atomic<bool> initialized_{true};
  // Declared last so that it is destroyed first, before the provider and the flag it uses.
  std::unique_ptr<SocketContextMenuService> service_;
};

// These three entries lead the menu of every item that is neither ignored nor a problem, and stay
// enabled even when sync is stopped.
const Entry kCopy{"COPY_SHARED_LINK", true, ""};
const Entry kEmail{"EMAIL_SHARED_LINK", true, ""};
const Entry kView{"VIEW_ON_QUARN", true, ""};

// One service answers the whole table, so each row must set up its own tracker, mode and status
// before it asks for a menu.
TEST_F(ContextMenuServiceTest, TheMenuFollowsTheItemTheStatusAndTheMode) {
  enum class State { synced, locked_by_other, locked_by_me, ignored, problem, ignored_and_problem };
  struct Case {
    std::string path;
    State state;
    std::string_view status;
    // An absent value stands for the default mode, which the trace message prints as GEN4.
    std::optional<std::string> mode;  // SYNC_MODE
    std::vector<Entry> expected;
  };
  // PAUSED, OFFLINE, ERROR and SETUP count as stopped and disable the fourth entry with this
  // tooltip. COMPLETE, IN_PROGRESS and SCANNING leave it enabled.
  const Entry stopped_lock{"LOCK", false, "Sync is stopped!"};
  // The fourth entry depends on the item: LOCK for an unlocked file, UNLOCK for a locked one
  // whoever holds the lock, UNSYNC for a folder. QUARN_DESKTOP mode drops it, so a locked file
  // under PAUSED gets just the three link entries. An ignored or problem item gets a single
  // disabled message line in place of all of these, in either mode for a problem.
  const std::vector<Case> cases = {
      {"docs/a.txt", State::synced, Status::COMPLETE, std::nullopt, {kCopy, kEmail, kView, {"LOCK", true, ""}}},
      {"docs/a.txt", State::synced, Status::IN_PROGRESS, std::nullopt, {kCopy, kEmail, kView, {"LOCK", true, ""}}},
      {"docs/a.txt", State::synced, Status::SCANNING, std::nullopt, {kCopy, kEmail, kView, {"LOCK", true, ""}}},
      {"docs/a.txt", State::synced, Status::PAUSED, std::nullopt, {kCopy, kEmail, kView, stopped_lock}},
      {"docs/a.txt", State::synced, Status::OFFLINE, std::nullopt, {kCopy, kEmail, kView, stopped_lock}},
      {"docs/a.txt", State::synced, Status::ERROR, std::nullopt, {kCopy, kEmail, kView, stopped_lock}},
      {"docs/a.txt", State::synced, Status::SETUP, std::nullopt, {kCopy, kEmail, kView, stopped_lock}},
      {"docs/a.txt", State::locked_by_other, Status::COMPLETE, std::nullopt,
       {kCopy, kEmail, kView, {"UNLOCK", true, ""}}},
      {"docs/a.txt", State::locked_by_me, Status::PAUSED, std::nullopt,
       {kCopy, kEmail, kView, {"UNLOCK", false, "Sync is stopped!"}}},
      {"docs", State::synced, Status::COMPLETE, std::nullopt, {kCopy, kEmail, kView, {"UNSYNC", true, ""}}},
      {"docs", State::synced, Status::OFFLINE, std::nullopt,
       {kCopy, kEmail, kView, {"UNSYNC", false, "Sync is stopped!"}}},
      {"docs/a.txt", State::synced, Status::COMPLETE, "QUARN_DESKTOP", {kCopy, kEmail, kView}},
      {"docs/a.txt", State::locked_by_other, Status::PAUSED, "QUARN_DESKTOP", {kCopy, kEmail, kView}},
      {"docs/b.txt", State::ignored, Status::COMPLETE, std::nullopt, {{"IGNORED_FILE_MESSAGE", false, ""}}},
      {"docs/b.txt", State::problem, Status::COMPLETE, std::nullopt, {{"PROBLEM_FILE_MESSAGE", false, ""}}},
      {"docs/b.txt", State::ignored_and_problem, Status::COMPLETE, std::nullopt,
       {{"IGNORED_FILE_MESSAGE", false, ""}}},
      {"docs/b.txt", State::problem, Status::PAUSED, "QUARN_DESKTOP", {{"PROBLEM_FILE_MESSAGE", false, ""}}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::string(c.status) + " " + c.mode.value_or("GEN4"));
    // A new tracker per row keeps marks and locks from leaking: docs/b.txt is ignored in one row
    // and only a problem in the next.
    make_tracker();
    switch (c.state) {
      case State::synced: break;
      case State::locked_by_other: lock_a("someone else"); break;
      case State::locked_by_me: lock_a("me"); break;
      case State::ignored: mark(c.path, ItemSyncStatus::IGNORED, ItemStatusReason::HIDDEN_ITEM); break;
      case State::problem: mark(c.path, ItemSyncStatus::PROBLEM, ItemStatusReason::TOO_LARGE); break;
      // With both marks set, the expected menu shows the ignored line alone.
      case State::ignored_and_problem:
        mark(c.path, ItemSyncStatus::PROBLEM, ItemStatusReason::TOO_LARGE);
        mark(c.path, ItemSyncStatus::IGNORED, ItemStatusReason::HIDDEN_ITEM);
        break;
    }
    // Set after the service has started, so a row passes only if the mode is looked up later than
    // start(). The old value returns at the end of the iteration.
    test_support::ScopedEnvironmentVariable mode("SYNC_MODE", c.mode);
    post_status(c.status);
    ShellClient client(service_->socket_path());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(entries(client.get_menu({sys(c.path)})), c.expected);
  }
}

TEST_F(ContextMenuServiceTest, SelectionsOutsideOneItemInsideTheFolderGetNoMenu) {
  start();
  post_status(Status::COMPLETE);
  // A real file in a sibling folder whose name differs only in letter case, so its missing menu
  // cannot be blamed on a missing file.
  fs::create_directories(dir_ / "quarn sync" / "docs");
  std::ofstream(dir_ / "quarn sync" / "docs" / "a.txt") << "x";
  ShellClient client(service_->socket_path());
  // The path with two parent steps goes from docs back to the sync folder and then out of it, so a
  // plain prefix comparison would wrongly accept it.
  const std::vector<std::vector<std::string>> no_menu = {
      {},
      {sys("docs/a.txt"), sys("docs/b.txt")},
      {root_.string()},
      {root_.string() + "/"},
      {(dir_ / "outside.txt").string()},
      {(dir_ / "quarn sync" / "docs" / "a.txt").string()},  // another case is another folder
      {sys("docs/../../outside.txt")},
      {sys("missing.txt")},
  };
  for (const auto& selection : no_menu) {
    SCOPED_TRACE(nlohmann::json(selection).dump());
    const nlohmann::json answer = client.get_menu(selection);
    // Having no menu is a normal answer, with ok true and a null menu, and not an error.
    EXPECT_EQ(answer["ok"], true);
    EXPECT_TRUE(answer["menu"].is_null()) << answer;
  }
  // The same connection still gets a menu for a valid item, so the nulls above come from the
  // selections themselves.
  EXPECT_FALSE(entries(client.get_menu({sys("docs/a.txt")})).empty());
}

TEST_F(ContextMenuServiceTest, AnUnlistableFolderTheEngineAcceptsShowsTheIgnoredLine) {
  const fs::path folder = root_ / "System Volume Information";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0);
  start();
  post_status(Status::COMPLETE);
  ShellClient client(service_->socket_path());
  // The menu is fetched first and judged only after the permissions are restored; otherwise a
  // failed check could leave a folder that cleanup cannot list.
  const auto menu = entries(client.get_menu({folder.string()}));
  ::chmod(folder.c_str(), 0700);
  // Root bypasses the mode bits, so it sees an ordinary folder with four entries: the three links
  // and UNSYNC. Any other size is still checked, even for root.
  if (::geteuid() == 0 && menu.size() == 4) GTEST_SKIP() << "root lists any folder";
  EXPECT_EQ(menu, (std::vector<Entry>{{"IGNORED_FILE_MESSAGE", false, ""}}));
}

TEST_F(ContextMenuServiceTest, NoMenuUntilTheFrameworkIsInitialisedAndNoHostEither) {
  test_support::LogCapture log;
  start(/*framework_initialized=*/false);
  EXPECT_FALSE(service_->is_hosting());
  EXPECT_FALSE(fs::exists(service_->socket_path()));
  // Called directly, since there is no socket yet to ask through.
  EXPECT_TRUE(service_->get_menu_for_selected_items({sys("docs/a.txt")}) == nullptr);
  initialized_ = true;
  // The flag must already be true when this arrives, because the notification is what makes the
  // service look again. Even a NOT_STARTED status brings the host up, and it must be up by the
  // time notify() returns.
  NotificationCenter::get_shared_instance().notify(SyncFrameworkStatusNotification(SyncFrameworkStatusValue::NOT_STARTED));
  EXPECT_TRUE(service_->is_hosting());
  service_->start_service();  // a second start makes no second host
  ShellClient client(service_->socket_path());
  EXPECT_FALSE(entries(client.get_menu({sys("docs/a.txt")})).empty());
}

// The fixture's destructor stops the service once more afterwards, so this also covers a repeated
// stop without a host.
TEST_F(ContextMenuServiceTest, StoppingBeforeTheHostExistsOnlyLogs) {
  test_support::LogCapture log;
  start(/*framework_initialized=*/false);
  service_->stop_service();
  EXPECT_TRUE(log.contains("since it has not been created yet"));
  EXPECT_FALSE(service_->is_hosting());
}

TEST_F(ContextMenuServiceTest, AClickRunsTheItemsActionOnItsOwnWorker) {
  start();
  post_status(Status::COMPLETE);
  std::mutex mutex;
  std::string thread_name;
  // The recorder's callback runs on the posting thread, which is how the worker's name is
  // captured. It is declared after the mutex and the string so that it unsubscribes before they
  // are destroyed.
  NotificationRecorder<CannotConstructWebAppURLNotification> posted([&](const auto&) {
    std::lock_guard lock(mutex);
    thread_name = current_thread_name();
  });
  ShellClient client(service_->socket_path());
  const nlohmann::json answer = client.perform({sys("docs/a.txt")}, "VIEW_ON_QUARN");
  // The answer says only that the click was accepted; the action itself finishes later on its
  // worker, hence the wait.
  EXPECT_EQ(answer["performed"], true) << answer;
  ASSERT_TRUE(quarn::testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return !thread_name.empty();
  }));
  EXPECT_EQ(posted.received()[0].filename(), "a.txt") << "the item has no cloud id in this test";
  std::lock_guard lock(mutex);
  // The name has 25 characters, more than the 15 that Linux keeps for a thread, so it cannot have
  // come from the kernel's own copy.
  EXPECT_EQ(thread_name, "ContextMenu-VIEW_ON_QUARN");
}

TEST_F(ContextMenuServiceTest, AClickOnAnItemTheMenuDoesNotHoldEnabledRunsNothing) {
  start();
  // All three recorders listen before the first click, so that an action started by any refused
  // click would be counted.
  NotificationRecorder<CannotConstructWebAppURLNotification> view;
  NotificationRecorder<LockUnlockNotification> locks;
  NotificationRecorder<RemoveFolderNotification> unsyncs;
  ShellClient client(service_->socket_path());
  struct Case {
    std::string_view status;
    std::vector<std::string> paths;
    std::string identifier;
  };
  const std::vector<Case> refused = {
      {Status::PAUSED, {sys("docs/a.txt")}, "LOCK"},             // disabled while stopped
      {Status::COMPLETE, {sys("docs/a.txt")}, "UNLOCK"},         // not locked: the menu offers LOCK
      {Status::COMPLETE, {sys("docs/a.txt")}, "UNSYNC"},         // a file
      {Status::COMPLETE, {sys("docs/a.txt")}, "QUARN_SUBMENU"},  // no action
      {Status::COMPLETE, {sys("docs/a.txt")}, "TOP_SEPARATOR"},
      {Status::COMPLETE, {sys("docs/a.txt")}, "NO_SUCH_ITEM"},
      {Status::COMPLETE, {sys("docs/a.txt"), sys("docs/b.txt")}, "VIEW_ON_QUARN"},
      {Status::COMPLETE, {root_.string()}, "VIEW_ON_QUARN"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.identifier + " " + std::string(c.status));
    // The status is posted for every row because the first one needs PAUSED and the others
    // COMPLETE.
    post_status(c.status);
    const nlohmann::json answer = client.perform(c.paths, c.identifier);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["performed"], false) << answer;
  }
  // The message line is in this item's menu but disabled, while VIEW_ON_QUARN is missing from it;
  // both clicks are refused.
  mark("docs/b.txt", ItemSyncStatus::IGNORED, ItemStatusReason::HIDDEN_ITEM);
  EXPECT_EQ(client.perform({sys("docs/b.txt")}, "IGNORED_FILE_MESSAGE")["performed"], false);
  EXPECT_EQ(client.perform({sys("docs/b.txt")}, "VIEW_ON_QUARN")["performed"], false);
  // One accepted click shows that the refused ones would have been seen.
  post_status(Status::COMPLETE);
  EXPECT_EQ(client.perform({sys("docs/a.txt")}, "VIEW_ON_QUARN")["performed"], true);
  ASSERT_TRUE(view.wait_for_count(1));
  EXPECT_EQ(locks.count(), 0u);
  EXPECT_EQ(unsyncs.count(), 0u);
  // Exactly one, the accepted click: the refused VIEW_ON_QUARN clicks on two items, on the root
  // and on the ignored file posted nothing.
  EXPECT_EQ(view.count(), 1u);
}

TEST_F(ContextMenuServiceTest, MalformedAndOversizedRequestsGetErrorsAndLoseNothing) {
  start();
  post_status(Status::COMPLETE);
  ShellClient client(service_->socket_path());
  // In order: no JSON, no object, no method, no paths, a path that is not a string, a click
  // without an identifier, an unknown method, and a byte that is never valid in UTF-8.
  const std::vector<std::string> bad = {
      "not json", "[1,2]", R"({"paths": []})", R"({"method": "get_menu"})", R"({"method": "get_menu", "paths": [1]})",
      R"({"method": "perform", "paths": []})", R"({"method": "nothing", "id": 7})", "{\"method\": \"get_menu\", \"paths\": [\"\xff\"]}"};
  for (const auto& line : bad) {
    SCOPED_TRACE(line);
    const nlohmann::json answer = client.request_line(line);
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_TRUE(answer["error"].is_string());
  }
  // An error answer still echoes the request's id, so a client can match it to its request.
  EXPECT_EQ(client.request_line(R"({"method": "nothing", "id": 7})")["id"], 7);
  // The same connection still answers.
  EXPECT_FALSE(entries(client.get_menu({sys("docs/a.txt")})).empty());
  // A line over 64 KiB is refused and its connection closed; others go on.
  ShellClient big(service_->socket_path());
  // The path alone is 70 * 1024 = 71680 bytes, above the limit of 65536.
  const std::string huge = R"({"method": "get_menu", "paths": [")" + std::string(70 * 1024, 'x') + "\"]}";
  {
    char* answer = nullptr;
    // The client library itself refuses to send it.
    answer = quarn_shell_request(big.raw(), huge.c_str());
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(errno, EMSGSIZE);
  }
  // A plain socket goes around the client library's own check, so that the server's limit is what
  // gets tested.
  const os::UniqueFd raw = os::connect_unix_socket(service_->socket_path());
  const std::string sent = huge + "\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
  // that would end the whole test program.
  ASSERT_EQ(::send(raw.get(), sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  std::string received;
  char buffer[4096];
  // The loop below ends only when recv() returns zero or an error, so it also proves that the
  // server closes the connection after its answer.
  ssize_t n;
  while ((n = ::recv(raw.get(), buffer, sizeof(buffer), 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  EXPECT_NE(received.find("longer than the limit"), std::string::npos) << received;
  EXPECT_FALSE(entries(client.get_menu({sys("docs/a.txt")})).empty());
}

TEST_F(ContextMenuServiceTest, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // A folder in the shared /tmp that others may enter, holding the private socket folder.
  std::string pattern = "/tmp/quarn-shell-test-XXXXXX";
  // mkdtemp() writes the final name into the string, so the path is built from it only afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path shared(pattern);
  fs::create_directory(shared / "run");
  ::chmod(shared.c_str(), 0755);
  ::chmod((shared / "run").c_str(), 0700);
  start(true, shared / "run" / "shellmenu.sock");
  post_status(Status::COMPLETE);
  const std::string client = test_support::built_program_path("tools/shell_client/quarn-shell");
  // Runs the same request as the current user or as nobody. For nobody the client's path moves
  // into the arguments, because setpriv is then the program being started, and it drops the user,
  // the group and the supplementary groups first.
  const auto run_as = [&](bool nobody) {
    std::vector<std::string> arguments = {"--socket", service_->socket_path().string(), "get-menu", sys("docs/a.txt")};
    if (!nobody) return test_support::run_program(client, arguments);
    arguments.insert(arguments.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", client});
    return test_support::run_program("/usr/bin/setpriv", arguments);
  };
  // The control run: the same command works for the service's own user, so the later failures are
  // due to the user alone.
  const auto mine = run_as(false);
  EXPECT_EQ(mine.exit_code, 0) << mine.err;
  EXPECT_NE(mine.out.find("COPY_SHARED_LINK"), std::string::npos);
  // Refused by the modes of the folder and the socket.
  const auto closed = run_as(true);
  EXPECT_EQ(closed.exit_code, 3) << closed.out << closed.err;
  // With the modes opened up, the peer check still refuses the connection, without an answer.
  ::chmod((shared / "run").c_str(), 0755);
  ::chmod(service_->socket_path().c_str(), 0666);
  test_support::LogCapture log;
  const auto theirs = run_as(true);
  EXPECT_EQ(theirs.exit_code, 3) << theirs.out << theirs.err;
  EXPECT_EQ(theirs.out.find("COPY_SHARED_LINK"), std::string::npos);
  // The service logs from its own thread, possibly after the client has exited, so the message is
  // waited for.
  EXPECT_TRUE(quarn::testing::wait_until([&] { return log.contains("Refused a connection"); })) << theirs.err;
  // Stopped and released before its socket's folder is removed; the destructor then finds a null
  // pointer.
  service_->stop_service();
  service_.reset();
  fs::remove_all(shared);
}

}  // namespace
}  // namespace quarn::ui
