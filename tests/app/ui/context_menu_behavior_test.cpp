// The context-menu actions against the loopback service over real HTTPS, with fake clipboard and
// opener tools on PATH: shared links found, created or missing, the clipboard failing, the e-mail
// address, unsync, lock and unlock, the wait for a renewed session and the network going away
// meanwhile; and the web addresses of items.
#include "app/ui/context_menu_behavior.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/ui/context_menu_notifications.h"
#include "app/ui/ui_notifications.h"
#include "conf/configuration.h"
#include "desktop_utils/thread_utils.h"
#include "local_service/local_service.h"
#include "quarnsdk_internal/oauth2.h"
#include "support/message_catalogue.h"
#include "support/notification_recorder.h"
#include "util/localization_utils.h"
#include "util/network/url_query.h"
#include "support/scoped_environment_variable.h"
#include "support/sync_root_fixture.h"
#include "support/temp_dir.h"
#include "support/thread_test_utils.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/icon_overlay.h"
#include "sync/fs_sync_api/remove_folder_notification.h"
#include "sync/preferences_manager.h"
#include "platform/item_lookups.h"
#include "os/clipboard.h"
#include "ui_test_support.h"
#include "util/network/network_layer.h"
#include "support/api_test_support.h"
#include "util/network/quarn_session.h"
#include "util/status_change_notifications.h"

namespace quarn::ui {
namespace {

namespace fs = std::filesystem;
using test_support::NotificationRecorder;
using Reason = ContextMenuNotificationReason;

// Maps the test's local files to cloud items.
class MapController final : public LocalItemsInfoController {
 public:
  // The cloud data is filed under the inode and the sync status under the bare file name, because
  // the two lookups below get different keys. The file has to exist already, or there is no native
  // id to read; two items of the same name in different folders would share one sync entry.
  void add(const fs::path& path, QuarnInfo info, SyncInfo sync = {}) {
    std::lock_guard lock(mutex_);
    const auto id = get_native_id(path.string());
    ASSERT_TRUE(id.has_value()) << path;
    infos_[id->inode] = std::move(info);
    syncs_[path.filename().string()] = sync;
  }
  // Without an entry in `infos_` the lookup by native id finds nothing, which makes the item one
  // that has no cloud id.
  void add_unsynced(const fs::path& path, SyncInfo sync) {
    std::lock_guard lock(mutex_);
    syncs_[path.filename().string()] = sync;
  }
  std::optional<QuarnInfo> quarn_info_for_local_native_id(const LocalNativeID& id) const override {
    std::lock_guard lock(mutex_);
    const auto found = infos_.find(id.inode);
    if (found == infos_.end()) return std::nullopt;
    return found->second;
  }
  // Only the last part of the path counts, so "Docs/a.txt" and "a.txt" find the same entry.
  std::optional<SyncInfo> sync_info_for_local_item_path(const std::string& relative_path) const override {
    std::lock_guard lock(mutex_);
    const auto found = syncs_.find(fs::path(relative_path).filename().string());
    if (found == syncs_.end()) return std::nullopt;
    return found->second;
  }
  const IconOverlayProvider* icon_overlay_provider() const override { return nullptr; }

 private:
  // An action may look items up on a thread other than the test's, as in the test with the
  // window's clipboard, so each access to the maps takes the lock.
  mutable std::mutex mutex_;
  std::map<std::uint64_t, QuarnInfo> infos_;
  std::map<std::string, SyncInfo> syncs_;
};

// Each test calls `behavior_` on a local path and then checks three places: the notifications it
// sent, the requests the service logged, and the files the fake tools left in `tools_`.
class ContextMenuBehaviorTest : public test_support::SyncRootTest {
 protected:
  // PATH consists of the tools folder alone, so a program installed on the machine cannot stand in
  // for a missing fake one. The scripts must therefore call other programs by their full path, as
  // they do with /bin/cat.
  ContextMenuBehaviorTest() : path_("PATH", tools_.path().string()), wayland_("WAYLAND_DISPLAY", std::nullopt) {}

  void SetUp() override {
    // The service starts first because its addresses and port are read below, and its CA file is
    // written before the session that names it is built.
    service_.start();
    ca_file_ = dir_ / "cacert.pem";
    service_.write_ca_file(ca_file_);
    service_.add_user("alice@example.com", "alice-pw", "Alice");
    alice_ = service_.user_id("alice@example.com");
    // The test keeps the same token object that the behavior receives as its session, so a later
    // `set` is how a test plays the renewal.
    token_ = std::make_shared<test_support::RenewableToken>(service_.issue_tokens("alice@example.com").access_token);
    overrides_.emplace_back("api.url", ConfigValue(service_.api_url()));
    overrides_.emplace_back("api.upload_url", ConfigValue(service_.upload_url()));
    overrides_.emplace_back("api.ping_url", ConfigValue(service_.base_url() + "ping"));
    NetworkLayerOptions options;
    QuarnSessionOptions session;
    session.ca_file = ca_file_;
    options.session = std::make_shared<QuarnSession>(session);
    // The host is listed with its port, which is known only once the service has started.
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service_.port())};
    network_ = std::make_shared<NetworkLayer>(options);
    provider_->set_controller(controller_);
    behavior_ = ContextMenuBehavior::create(provider_, {.session = token_, .network = network_});
    install_tools();
  }
  void TearDown() override {
    // The behavior goes before the service stops, so it does not outlive the server it talks to.
    behavior_.reset();
    service_.stop();
  }

  // May be called again within a test: with `clipboard` false it takes away the xclip that SetUp
  // installed, while xdg-open is written anew either way.
  void install_tools(bool clipboard = true) {
    const std::string folder = tools_.path().string();
    const auto script = [&](const std::string& name, const std::string& body) {
      std::ofstream(tools_.path() / name) << "#!/bin/sh\n" << body;
      ::chmod((tools_.path() / name).c_str(), 0755);
    };
    // Removed without condition, since leaving out the write below would not undo an earlier
    // installation.
    fs::remove(tools_.path() / "xclip");
    if (clipboard) {
      // Arguments containing "-in" store the standard input in "clip", replacing what was there;
      // other calls print that file. A copy followed by a read thus gives back the same text.
      script("xclip", "case \"$*\" in *-in*) /bin/cat > '" + folder + "/clip' ;; *) /bin/cat '" + folder +
                          "/clip' ;; esac\n");
    }
    // Addresses are appended one to a line, so a test sees how many were opened as well as which,
    // and has to expect the newline at the end.
    script("xdg-open", "printf '%s\\n' \"$1\" >> '" + folder + "/opened'\n");
  }
  // A file that does not exist reads as an empty string, so comparing with "" checks that the tool
  // was never given anything.
  std::string tool_file(const std::string& name) const {
    std::ifstream in(tools_.path() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A file uploaded to the service and written locally, mapped to each other.
  std::string synced_file(const std::string& name) {
    const nlohmann::json uploaded = service_.upload_file(alice_, 0, name, "content");
    const std::string id = uploaded["id"].get<std::string>();
    const fs::path local = write(name, "content");
    // The local file is written before it is mapped, since the mapping needs its inode; the parent
    // "0" matches the folder 0 it was uploaded to.
    controller_->add(local, {.item_type = ItemType::FILE, .quarn_id = id, .quarn_parent_id = "0"});
    return id;
  }
  // The folder counterpart of `synced_file`: made on the service first for its id, then on disk,
  // then mapped.
  std::string synced_folder(const std::string& name) {
    const nlohmann::json created = service_.create_folder(alice_, 0, name);
    const std::string id = created["id"].get<std::string>();
    fs::create_directories(root_ / name);
    controller_->add(root_ / name, {.item_type = ItemType::FOLDER, .quarn_id = id, .quarn_parent_id = "0"});
    return id;
  }
  std::string sys(const std::string& name) const { return (root_ / name).string(); }
  // Method and path must match exactly, and the order of the log is kept, so a test can tell the
  // first of two changes to the same item from the second.
  std::vector<local_service::LoggedRequest> requests_to(const std::string& method, const std::string& path) const {
    std::vector<local_service::LoggedRequest> found;
    for (const auto& r : service_.requests()) {
      if (r.method == method && r.path == path) found.push_back(r);
    }
    return found;
  }

  // Members are built in the order they are declared, and `path_` takes its value from `tools_`;
  // moving it above would read a folder that is not there yet.
  quarn::testing::TempDir tools_;
  test_support::ScopedEnvironmentVariable path_;
  test_support::ScopedEnvironmentVariable wayland_;
  local_service::LocalService service_;
  fs::path ca_file_;
  local_service::Id alice_ = 0;
  std::shared_ptr<test_support::RenewableToken> token_;
  // A list builds the overrides in place and does not move them as it grows, which a vector would
  // have to do.
  std::list<ScopedConfigurationOverride> overrides_;
  std::shared_ptr<NetworkLayer> network_;
  std::shared_ptr<MapController> controller_ = std::make_shared<MapController>();
  std::shared_ptr<LocalItemsInfoProvider> provider_ = std::make_shared<LocalItemsInfoProvider>();
  std::shared_ptr<ContextMenuBehavior> behavior_;
};

TEST_F(ContextMenuBehaviorTest, CopyLinkCopiesAnExistingLinkAndCreatesNone) {
  const std::string id = synced_file("report.pdf");
  const nlohmann::json shared = service_.share(alice_, std::stoll(id));
  NotificationRecorder<ShareQuarnLinkCompletedNotification> done;
  // Drops whatever the preparation logged, so the check for PUT requests below is about the action
  // alone.
  service_.clear_requests();
  behavior_->copy_quarn_link(sys("report.pdf"));
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.received()[0], ShareQuarnLinkCompletedNotification("report.pdf", std::string(Reason::SUCCESS)));
  // The whole content is compared, so a trailing newline or a second text in the clipboard would
  // fail too.
  EXPECT_EQ(tool_file("clip"), shared["shared_link"]["url"].get<std::string>());
  EXPECT_TRUE(requests_to("PUT", "/2.0/files/" + id).empty()) << "the existing link is reused";
}

// A stock desktop has none of the clipboard tools: while the window runs, the copy goes to the
// clipboard of its toolkit (Qt's, on its own thread), from whichever thread the action runs on.
TEST_F(ContextMenuBehaviorTest, CopyLinkUsesTheWindowsClipboardWhenNoClipboardToolIsInstalled) {
  install_tools(/*clipboard=*/false);
  // Stops the test if a clipboard tool is still found, since the copy would then pass without
  // having touched the toolkit's clipboard.
  ASSERT_TRUE(os::find_clipboard_tool().copy.empty());
  const std::string id = synced_file("report.pdf");
  const nlohmann::json shared = service_.share(alice_, std::stoll(id));
  ui::UiToolkit& toolkit = ui::testing::qt_test_toolkit();
  NotificationRecorder<ShareQuarnLinkCompletedNotification> done;
  // The action gets a thread of its own because this one has to keep the toolkit's events going
  // while the copy is handed over; it is joined only after that wait has ended.
  std::thread action([&] { behavior_->copy_quarn_link(sys("report.pdf")); });
  EXPECT_TRUE(ui::testing::process_events_until(toolkit, [&] { return done.count() == 1; }));
  action.join();
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.received()[0], ShareQuarnLinkCompletedNotification("report.pdf", std::string(Reason::SUCCESS)));
  EXPECT_EQ(os::get_clipboard_text(), shared["shared_link"]["url"].get<std::string>());
  // The other tests of this program use the clipboard tools.
  os::set_toolkit_clipboard({});
}

TEST_F(ContextMenuBehaviorTest, CopyLinkCreatesAMissingLinkForFilesAndFolders) {
  const std::string file = synced_file("a.txt");
  const std::string folder = synced_folder("Photos");
  NotificationRecorder<ShareQuarnLinkCompletedNotification> done;
  behavior_->copy_quarn_link(sys("a.txt"));
  const std::string file_link = tool_file("clip");
  EXPECT_NE(file_link.find("/s/"), std::string::npos) << file_link;
  EXPECT_EQ(requests_to("PUT", "/2.0/files/" + file).size(), 1u);
  behavior_->copy_quarn_link(sys("Photos"));
  // The second copy overwrites the first in "clip", so a different text shows that the folder got
  // a link of its own.
  EXPECT_NE(tool_file("clip"), file_link);
  EXPECT_EQ(requests_to("PUT", "/2.0/folders/" + folder).size(), 1u);
  ASSERT_EQ(done.count(), 2u);
  EXPECT_EQ(done.received()[1], ShareQuarnLinkCompletedNotification("Photos", std::string(Reason::SUCCESS)));
}

TEST_F(ContextMenuBehaviorTest, FailuresOfTheLinkBecomeTheirReasons) {
  const std::string id = synced_file("a.txt");
  NotificationRecorder<ShareQuarnLinkCompletedNotification> done;
  // A creation answer without an address.
  local_service::FaultRule no_url;
  // The rule answers the link creation with status 200 and a well-formed `shared_link` that lacks
  // only its "url". The failure must come from reading the answer, not from the HTTP status.
  no_url.method = "PUT";
  no_url.path = "/2.0/files/" + id;
  no_url.status = 200;
  no_url.body = R"({"type": "file", "id": ")" + id + R"(", "shared_link": {"access": "open"}})";
  no_url.content_type = "application/json";
  service_.add_fault(no_url);
  behavior_->copy_quarn_link(sys("a.txt"));
  // The clipboard failing after the link was made.
  install_tools(/*clipboard=*/false);
  // No toolkit clipboard may be set here, or the copy would succeed without xclip; the test with
  // the window's clipboard clears its own for this reason.
  behavior_->copy_quarn_link(sys("a.txt"));
  // An Email Link whose link cannot be had.
  service_.go_offline();
  behavior_->email_shared_link(sys("a.txt"));
  service_.go_online();
  // The three actions end in one notification each, in the order they were called, so the index
  // tells which failure gave which reason. A failed e-mail link is reported with the same
  // notification as a failed copy.
  ASSERT_EQ(done.count(), 3u);
  EXPECT_EQ(done.received()[0].reason(), Reason::INVALID_API_RESPONSE);
  EXPECT_EQ(done.received()[1].reason(), Reason::UNKNOWN);
  EXPECT_EQ(done.received()[2].reason(), Reason::NETWORK_COMMUNICATION_ERROR);
  EXPECT_EQ(tool_file("opened"), "") << "no mail without a link";
}

TEST_F(ContextMenuBehaviorTest, ItemsWithoutCloudIdAreReportedByHowTheyLook) {
  ScopedConfigurationOverride tracker_off("app.enable_item_status_tracker", ConfigValue(false));
  // The files exist locally but have a sync status only. PENDING is reported as not yet synced,
  // while PROBLEM and IGNORED share one reason.
  controller_->add_unsynced(write("uploading.txt", "u"), {.sync_status = ItemSyncStatus::PENDING});
  controller_->add_unsynced(write("broken.txt", "b"), {.sync_status = ItemSyncStatus::PROBLEM});
  controller_->add_unsynced(write("hidden.txt", "h"), {.sync_status = ItemSyncStatus::IGNORED});
  NotificationRecorder<LockUnlockNotification> locks;
  behavior_->lock_file(sys("uploading.txt"));
  behavior_->lock_file(sys("broken.txt"));
  behavior_->unlock_file(sys("hidden.txt"));
  ASSERT_EQ(locks.count(), 3u);
  EXPECT_EQ(locks.received()[0], LockUnlockNotification("uploading.txt", true, std::string(Reason::APPARENTLY_NOT_YET_SYNCED)));
  EXPECT_EQ(locks.received()[1], LockUnlockNotification("broken.txt", true, std::string(Reason::PROBLEM_OR_HIDDEN_ITEM)));
  // The flag is false because this was an unlock; it is what tells the two actions apart in a
  // notification they share.
  EXPECT_EQ(locks.received()[2], LockUnlockNotification("hidden.txt", false, std::string(Reason::PROBLEM_OR_HIDDEN_ITEM)));
}

TEST_F(ContextMenuBehaviorTest, EmailLinkOpensAMailWithTheEncodedSubjectAndBody) {
  const std::string id = synced_file("my file's.txt");
  const nlohmann::json shared = service_.share(alice_, std::stoll(id));
  const std::string url = shared["shared_link"]["url"];
  NotificationRecorder<ShareQuarnLinkCompletedNotification> done;
  behavior_->email_shared_link(sys("my file's.txt"));
  const Configuration& configuration = Configuration::get_shared_instance();
  // Encodes the expected text independently of the code under test: letters, digits and "_.-~/"
  // stay, and other bytes become "%" with two upper-case hex digits, so a space turns into %20 and
  // an apostrophe (0x27) into %27. The characters are read as unsigned because `std::isalnum` is
  // undefined for negative values.
  const auto encode = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  const std::string subject = "I've shared 'my file's.txt' with you on " + configuration.get_string("client.company");
  const std::string body = url + "\n\nSent using " + configuration.get_string("client.app_name");
  EXPECT_EQ(tool_file("opened"), "mailto:?to=&subject=" + encode(subject) + "&body=" + encode(body) + "\n");
  // Written out literally, so a mistake in the encoder above cannot hide an equal one in the
  // address.
  EXPECT_NE(tool_file("opened").find("I%27ve%20shared%20%27my%20file%27s.txt%27"), std::string::npos);
  EXPECT_NE(tool_file("opened").find("https%3A//127.0.0.1"), std::string::npos) << "the link's slashes stay";
  EXPECT_EQ(done.count(), 0u) << "no notification on success";
}

TEST_F(ContextMenuBehaviorTest, TheMailTextsAreTranslatedAsTemplatesThenFilled) {
  const std::string id = synced_file("plan.txt");
  const std::string url = service_.share(alice_, std::stoll(id))["shared_link"]["url"];
  // The application's name also serves as the name of the catalogue, so the file is called after
  // it and the same name turns up in the mail's body.
  const std::string domain = "Quarn Sync Mail Test";
  test_support::write_message_catalogue(tools_.path() / "locale" / "xx" / "LC_MESSAGES" / (domain + ".mo"),
                                        {{"", "Content-Type: text/plain; charset=UTF-8\n"},
                                         {"I've shared '{}' with you on {}", "Partage de {} sur {}"},
                                         {"{}\n\nSent using {}", "{} (envoi par {})"}});
  {
    ScopedConfigurationOverride app_name("client.app_name", domain);
    // GNU gettext ignores LANGUAGE in the plain C locale, so a different locale has to be set for
    // "xx" to be looked up. Both variables must be in place before the localization is configured.
    test_support::ScopedEnvironmentVariable all("LC_ALL", "C.UTF-8");
    test_support::ScopedEnvironmentVariable language("LANGUAGE", "xx");
    configure_localization(tools_.path() / "locale");
    behavior_->email_shared_link(sys("plan.txt"));
  }
  // Called after the block, when the name and the variables have their former values again, so
  // that later tests do not get the translated texts.
  configure_localization();
  const std::string company = Configuration::get_shared_instance().get_string("client.company");
  // For the subject the template gives "Partage de plan.txt sur " and the company, which starts as
  // "Partage%20de%20plan.txt%20sur%20" once encoded; the slash is exempt, as in the link's
  // address.
  EXPECT_EQ(tool_file("opened"), "mailto:?to=&subject=" + percent_encode("Partage de plan.txt sur " + company, "/") +
                                     "&body=" + percent_encode(url + " (envoi par " + domain + ")", "/") + "\n");
}

TEST_F(ContextMenuBehaviorTest, UnsyncLockAndUnlockChangeTheServiceAndSaySo) {
  const std::string folder = synced_folder("Photos");
  const std::string file = synced_file("a.txt");
  NotificationRecorder<RemoveFolderNotification> removed;
  NotificationRecorder<LockUnlockNotification> locks;
  behavior_->unsync_folder(sys("Photos"));
  behavior_->lock_file(sys("a.txt"));
  behavior_->unlock_file(sys("a.txt"));
  ASSERT_EQ(removed.count(), 1u);
  // The empty third argument means that there was no failure; the offline attempt below differs
  // from this one in just that argument.
  EXPECT_EQ(removed.received()[0], RemoveFolderNotification("Photos", true, "", true));
  EXPECT_EQ(locks.received(),
            (std::vector<LockUnlockNotification>{LockUnlockNotification("a.txt", true), LockUnlockNotification("a.txt", false)}));
  const auto unsyncs = requests_to("PUT", "/2.0/folders/" + folder);
  ASSERT_EQ(unsyncs.size(), 1u);
  EXPECT_NE(unsyncs[0].body.find("not_synced"), std::string::npos) << unsyncs[0].body;
  const auto lock_changes = requests_to("PUT", "/2.0/files/" + file);
  ASSERT_EQ(lock_changes.size(), 2u);
  // Locking sends an object and unlocking sends null for the same field, so the two bodies also
  // prove the order of the requests.
  EXPECT_NE(lock_changes[0].body.find("\"lock\":{"), std::string::npos) << lock_changes[0].body;
  EXPECT_NE(lock_changes[1].body.find("\"lock\":null"), std::string::npos) << lock_changes[1].body;
  // A failure of the service is the failure's notification.
  service_.go_offline();
  // The folder is unsynced a second time only to provoke the failure; the notification must still
  // name it although the service was not reached.
  behavior_->unsync_folder(sys("Photos"));
  service_.go_online();
  ASSERT_EQ(removed.count(), 2u);
  EXPECT_EQ(removed.received()[1],
            RemoveFolderNotification("Photos", true, std::string(Reason::NETWORK_COMMUNICATION_ERROR), true));
}

TEST_F(ContextMenuBehaviorTest, ActionsRefusedForAnExpiredTokenRunAgainInOrderAfterTheRenewal) {
  synced_file("first.txt");
  synced_file("second.txt");
  NotificationRecorder<AuthenticationStatusChangedNotification> auth;
  NotificationRecorder<ShareQuarnLinkCompletedNotification> done;
  // Guards `threads`, which is filled on whichever thread delivers the notification and read by
  // the test.
  std::mutex mutex;
  std::vector<std::string> threads;
  // A second recorder for the same notification, whose callback notes the thread it is called on;
  // `done` only collects the contents.
  NotificationRecorder<ShareQuarnLinkCompletedNotification> where([&](const auto&) {
    std::lock_guard lock(mutex);
    threads.push_back(current_thread_name());
  });
  // Copied before the renewal replaces it, since AUTH_FAILED has to carry the token that was
  // refused.
  const std::string expired = token_->access_token();
  service_.expire_access_token(expired);
  behavior_->copy_quarn_link(sys("first.txt"));
  behavior_->copy_quarn_link(sys("second.txt"));
  // Neither action has failed or succeeded: both wait for the renewal, and so nothing has been
  // announced to the user yet.
  EXPECT_EQ(behavior_->parked_requests(), 2u);
  EXPECT_EQ(done.count(), 0u);
  // Each refused action announces the failure itself, hence two notifications for one expired
  // token.
  ASSERT_EQ(auth.count(), 2u);
  EXPECT_EQ(auth.received()[0], AuthenticationStatusChangedNotification("", AuthenticationStatus::AUTH_FAILED, expired));
  // The renewal: a new token, then AUTH_READY (from the session renewer, here from the test).
  token_->set(service_.issue_tokens("alice@example.com").access_token);
  // Sent only after the new token is set, because the waiting actions start on this signal and
  // would be refused again with the old one.
  NotificationCenter::get_shared_instance().notify(
      AuthenticationStatusChangedNotification("", AuthenticationStatus::AUTH_READY));
  // The repeated actions run on another thread, so their results have to be waited for, unlike
  // those of the direct calls in the other tests.
  ASSERT_TRUE(done.wait_for_count(2));
  EXPECT_EQ(done.received(),
            (std::vector<ShareQuarnLinkCompletedNotification>{
                ShareQuarnLinkCompletedNotification("first.txt", std::string(Reason::SUCCESS)),
                ShareQuarnLinkCompletedNotification("second.txt", std::string(Reason::SUCCESS))}));
  EXPECT_EQ(behavior_->parked_requests(), 0u);
  // `done` reaching two does not mean that the second recorder has been called twice as well, so
  // its list gets a wait of its own. The predicate releases the mutex each time, which lets the
  // callback add its entry.
  ASSERT_TRUE(quarn::testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return threads.size() == 2;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads, (std::vector<std::string>{"ContextMenu-retry", "ContextMenu-retry"}))
      << "not inside the delivery of AUTH_READY";
}

TEST_F(ContextMenuBehaviorTest, GoingOfflineWhileActionsWaitFailsThemAll) {
  synced_file("a.txt");
  synced_folder("Photos");
  NotificationRecorder<LockUnlockNotification> locks;
  NotificationRecorder<RemoveFolderNotification> removed;
  // With the token expired, both actions are refused and parked, which is the state that the
  // network change must find.
  service_.expire_access_token(token_->access_token());
  behavior_->lock_file(sys("a.txt"));
  behavior_->unsync_folder(sys("Photos"));
  EXPECT_EQ(behavior_->parked_requests(), 2u);
  // ONLINE is sent first as the counter-check: a change of the communication status alone must
  // leave the waiting actions untouched.
  NotificationCenter::get_shared_instance().notify(
      CommunicationStatusChangedNotification("quarn_3", CommunicationStatus::ONLINE));
  EXPECT_EQ(behavior_->parked_requests(), 2u) << "only OFFLINE fails them";
  NotificationCenter::get_shared_instance().notify(
      CommunicationStatusChangedNotification("quarn_3", CommunicationStatus::OFFLINE));
  EXPECT_EQ(behavior_->parked_requests(), 0u);
  // Each waiting action fails with the notification of its own kind, so the lock and the folder
  // are reported separately and each exactly once.
  EXPECT_EQ(locks.received(), (std::vector<LockUnlockNotification>{LockUnlockNotification(
                                  "a.txt", true, std::string(Reason::NETWORK_COMMUNICATION_ERROR))}));
  EXPECT_EQ(removed.received(), (std::vector<RemoveFolderNotification>{RemoveFolderNotification(
                                    "Photos", true, std::string(Reason::NETWORK_COMMUNICATION_ERROR), true)}));
  // A later renewal runs nothing: the subscriptions are gone.
  token_->set(service_.issue_tokens("alice@example.com").access_token);
  NotificationCenter::get_shared_instance().notify(
      AuthenticationStatusChangedNotification("", AuthenticationStatus::AUTH_READY));
  EXPECT_EQ(locks.count(), 1u);
  EXPECT_EQ(removed.count(), 1u);
}

TEST_F(ContextMenuBehaviorTest, WebAddressesOfItems) {
  set_preference(PreferenceKey::QUARN_HOMEPAGE, "https://home.example/");
  struct Case {
    std::string name;
    ItemType type;
    std::optional<std::string> parent;
    // The letters "ID" in the address stand for the item's id, which is assigned in the loop.
    std::optional<std::string> expected;  // none: no address
  };
  // A folder's address carries its own id and its encoded name, a file's the parent's id followed
  // by its own, and the one special extension leads to a notes address without a parent. A file
  // with no known parent has no address.
  const std::vector<Case> cases = {
      {"a b", ItemType::FOLDER, "0", "https://home.example/files/0/f/ID/a%20b"},
      {"a#b", ItemType::FOLDER, "0", "https://home.example/files/0/f/ID/a%23b"},
      {"50%", ItemType::FOLDER, "0", "https://home.example/files/0/f/ID/50%25"},
      {"x?y", ItemType::FOLDER, "0", "https://home.example/files/0/f/ID/x%3Fy"},
      {"r\xC3\xA9sum\xC3\xA9", ItemType::FOLDER, "0", "https://home.example/files/0/f/ID/r%C3%A9sum%C3%A9"},
      {"plan.txt", ItemType::FILE, "77", "https://home.example/files/0/f/77/1/f_ID"},
      {"Plan.RAVAZEZOR", ItemType::FILE, "77", "https://home.example/notes/ID"},
      {"orphan.txt", ItemType::FILE, std::nullopt, std::nullopt},
  };
  NotificationRecorder<CannotConstructWebAppURLNotification> cannot;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids count up from 1000 in the order of the table, so "plan.txt", the sixth row, becomes
    // 1005; the checks after the loop rely on this.
    const std::string id = std::to_string(1000 + n++);
    const fs::path local = root_ / c.name;
    if (c.type == ItemType::FOLDER) {
      fs::create_directories(local);
    } else {
      write(c.name, "x");
    }
    // The item is created on disk just above, because mapping it needs its inode.
    controller_->add(local, {.item_type = c.type, .quarn_id = id, .quarn_parent_id = c.parent});
    std::optional<std::string> expected = c.expected;
    // The last "ID" is replaced, two characters long: for the first row ".../f/ID/a%20b" becomes
    // ".../f/1000/a%20b".
    if (expected) expected->replace(expected->rfind("ID"), 2, id);
    EXPECT_EQ(behavior_->get_quarn_item_webapp_url(local.string()), expected);
  }
  // Exactly one notification, so the items that have an address raise none.
  EXPECT_EQ(cannot.received(), (std::vector<CannotConstructWebAppURLNotification>{
                                   CannotConstructWebAppURLNotification("orphan.txt")}));
  // An empty home page preference falls back to the configured one.
  set_preference(PreferenceKey::QUARN_HOMEPAGE, "");
  const std::string fallback = Configuration::get_shared_instance().get_string("contact.url.quarn_default_homepage");
  // The configured page is joined to "files/..." directly, so it has to end in a slash just like
  // the preference above.
  EXPECT_EQ(behavior_->get_quarn_item_webapp_url(sys("plan.txt")), fallback + "files/0/f/77/1/f_1005");
  // Viewing opens the address; an item without one opens nothing.
  behavior_->view_on_quarn(sys("plan.txt"));
  behavior_->view_on_quarn(sys("orphan.txt"));
  // A single line after two calls shows that the item without an address never reached xdg-open.
  EXPECT_EQ(tool_file("opened"), fallback + "files/0/f/77/1/f_1005\n");
}

}  // namespace
}  // namespace quarn::ui
