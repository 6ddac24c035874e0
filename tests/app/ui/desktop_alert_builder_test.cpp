// The alert builder against the real notification center: each notification class with valid
// fields gives its one alert; a fault while building gives none and never reaches the poster.
#include "app/ui/desktop_alert_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/authentication_notifications.h"
#include "app/startup_notifications.h"
#include "app/sync_app_notification.h"
#include "app/sync_root_folder_notifications.h"
#include "app/ui/context_menu_notifications.h"
#include "app/ui/desktop_alerts.h"
#include "app/ui/ui_notifications.h"
#include "conf/configuration.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "quarnsdk_internal/oauth2_errors.h"
#include "support/log_capture.h"
#include "support/scoped_environment_variable.h"
#include "sync/core/conflict_fs_change_notification.h"
#include "sync/core/item_status_reason.h"
#include "sync/fs_sync_api/remove_folder_notification.h"
#include "sync/gen3_migration/gen3_migration_notifications.h"
#include "sync/monitor/monitor_status.h"
#include "sync/preferences_manager.h"
#include "sync/sync_progress/sync_complete_user_notification.h"
#include "util/network/http_errors.h"
#include "util/notification_center.h"

namespace quarn::ui {
namespace {

// Follows a notification from the shared center through the builder to the finished alert. The
// fixture's builder appends each alert to alerts_, and delivery happens within notify(), so a test
// can look at alerts_ as soon as post() returns. Tests that post in a loop clear alerts_ before
// each post, because one builder serves the whole test. The tests outside the fixture construct
// alert classes directly and pin their texts, types, equality and limits. Expected texts that
// contain configured values read them here from the shared configuration, so they follow a changed
// setting.
std::string setting(const char* key) { return Configuration::get_shared_instance().get_string(key); }

// What one row expects of its alert. The defaults describe the common case, so a row names a type
// or an action only where it differs.
struct Expected {
  // A view is enough because the rows give string literals, which outlive the table.
  std::string_view class_name;
  std::string title;
  std::string description;
  std::string_view type = DesktopAlertType::TEMPORARY;
  std::string_view action = DesktopAlertAction::NONE;
};

// Connects a real builder to the shared notification center. post() has to be public: the tables'
// closures call it through a reference to this base class, and a test derived from it could not
// reach a protected member that way.
class DesktopAlertBuilderTest : public ::testing::Test {
 public:
  // The callback captures this and collects alerts instead of showing them, so a fixture must stay
  // in place while its builder is subscribed.
  DesktopAlertBuilderTest() : builder_([this](DesktopAlertPtr alert) { alerts_.push_back(std::move(alert)); }) {}

  // Posts as the engine would; nothing may come back to the poster.
  void post(const Notification& notification) {
    EXPECT_NO_THROW(NotificationCenter::get_shared_instance().notify(notification)) << notification.to_string();
  }

 protected:
  // Declared before builder_, so it exists before the first alert can arrive and outlives the
  // builder that writes to it.
  std::vector<DesktopAlertPtr> alerts_;
  WindowsDesktopAlertBuilder builder_;
};

// Each row posts one notification and names the class, both texts, the type and the action of the
// alert it must produce.
TEST_F(DesktopAlertBuilderTest, EachNotificationClassGivesItsAlert) {
  const std::string company_website = setting("client.company_website");
  const std::string quarn_edit_url = setting("contact.url.quarn_edit");
  // The second field decides the direction in the alert's title: the item with the quarn_ prefix
  // is reported as a download and the one with local_ as an upload.
  CompletedItems one_download = {{"7", "quarn_3", "Report.pdf", "EDIT"}};
  // With more than one item the alert drops names and directions and gives only the count, here 2.
  CompletedItems two_items = {{"7", "quarn_3", "Report.pdf", "EDIT"}, {"8", "local_4", "Plan.txt", "CREATE"}};
  struct Case {
    // Takes the fixture as an argument, so a row can be built without capturing the running test.
    std::function<void(DesktopAlertBuilderTest&)> post;
    Expected expected;
  };
  // Copies the notification into the closure, so a temporary written in the table is still alive
  // when its row runs. The generic parameter keeps the concrete class, which a parameter of the
  // base type would slice away.
  auto posting = [](auto notification) {
    return [notification](DesktopAlertBuilderTest& test) { test.post(notification); };
  };
  // Several rows differ by one argument to show what selects a text. For RemoveFolderNotification
  // the second argument chooses between unsyncing and removing. With NETWORK_COMMUNICATION_ERROR
  // the fourth matters too: an unsync with true says it was unable to, with false that it will
  // happen once the connection is back, while a removal with true promises a later deletion. Other
  // error codes ask the user to try again. One problem file is named by its last path component,
  // so Docs/Report.pdf appears as Report.pdf, and two are only counted.
  const std::vector<Case> cases = {
      {posting(NewProblemFilesNotification({{"Docs/Report.pdf", "NAME_TOO_LONG", 1, "Local"}})),
       {"NewProblemFilesDesktopAlert", "Items not synced", "'Report.pdf' could not be synced."}},
      {posting(NewProblemFilesNotification({{"a", "X", 1, "Local"}, {"", "X", 2, std::nullopt}})),
       {"NewProblemFilesDesktopAlert", "Items not synced", "2 files could not be synced."}},
      {posting(ConflictFSChangeNotification("a.txt", "a (conflict).txt", ResolutionAction::COPY)),
       {"ConflictFSChangeDesktopAlert", "a.txt was renamed a (conflict).txt",
        "a.txt was renamed to a (conflict).txt, due to conflicting changes made on Quarn."}},
      {posting(RemoveFolderNotification("Photos")),
       {"RemoveFolderDesktopAlert", "Photos Removed", "Photos is deleted on Quarn."}},
      {posting(RemoveFolderNotification("Photos", true)),
       {"RemoveFolderDesktopAlert", "Unsync Photos", "Photos is no longer synced."}},
      {posting(RemoveFolderNotification("Photos", true, "NETWORK_COMMUNICATION_ERROR", true)),
       {"RemoveFolderDesktopAlert", "Unsync Photos",
        "Unable to unsync: Photos - you are not connected to the Internet."}},
      {posting(RemoveFolderNotification("Photos", true, "NETWORK_COMMUNICATION_ERROR", false)),
       {"RemoveFolderDesktopAlert", "Unsync Photos", "Photos will be unsynced when internet connection is restored."}},
      {posting(RemoveFolderNotification("Photos", false, "NETWORK_COMMUNICATION_ERROR", true)),
       {"RemoveFolderDesktopAlert", "Photos Removed",
        "Photos will be deleted on Quarn when internet connection is restored."}},
      {posting(RemoveFolderNotification("Photos", true, "ITEM_LOCKED")),
       {"RemoveFolderDesktopAlert", "Unsync Photos", "Unable to unsync: Photos \u2014 please try again."}},
      {posting(RemoveFolderNotification("Photos", false, "UNKNOWN")),
       {"RemoveFolderDesktopAlert", "Photos Removed", "Unable to remove: Photos on Quarn \u2014 please try again."}},
      {posting(SyncRootFolderCreationPermissionErrorNotification("EACCES")),
       {"SyncRootFolderCreationPermissionErrorDesktopAlert", "The Quarn Sync folder could not be created.",
        "Verify that this location has the proper user permissions, close all related applications that may access "
        "that location, and restart Quarn Sync. If this does not fix the problem, contact your IT administrator to "
        "increase permissions or change the default Quarn Sync folder location.\n\nDetected error: EACCES",
        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN}},
      {posting(SyncRootFolderAccessPermissionErrorNotification("EPERM")),
       {"SyncRootFolderAccessPermissionErrorDesktopAlert", "The Quarn Sync folder could not be accessed.",
        "Verify that this location has the proper user permissions, close all related applications that may be "
        "accessing the location, and restart Quarn Sync.\n\nDetected error: EPERM",
        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN}},
      {posting(SyncRootFolderGenericFSErrorNotification("EIO")),
       {"SyncRootFolderGenericFSErrorDesktopAlert", "The Quarn Sync folder could not be created.",
        "Contact your IT administrator to change the default Quarn Sync folder location.\n\nDetected error: EIO",
        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN}},
      {posting(SyncRootFolderMissingNotification()),
       {"SyncRootFolderMissingDesktopAlert", "Quarn Sync Folder Not Found",
        "Quarn Sync detected that the sync folder has been moved or deleted. Please restore the directory if possible "
        "or Quarn Sync will recreate it and download all your files the next time it starts. Quarn Sync will now "
        "exit.",
        DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN}},
      {posting(SyncRootFolderMissingNotification(true)),
       {"SyncRootFolderMissingDesktopAlert", "Quarn Sync Folder Not Found",
        "Quarn Sync detected that the sync folder has been moved or deleted. Please restore the directory if possible. "
        "Quarn Sync resumes syncing once it is back.",
        DesktopAlertType::MODAL, DesktopAlertAction::NONE}},
      {posting(Gen3MigrationStartedNotification()),
       {"Gen3MigrationStartedDesktopAlert", "Moving Files to Gen4.0 Folder",
        "Thanks for setting up your new Quarn Sync folder! We'll need to move files over from your old My Quarn Files "
        "folder. This should only take a few minutes, but we recommend that you do not use Quarn Sync until this is "
        "completed.",
        DesktopAlertType::MODAL}},
      {posting(Gen3MigrationResumedNotification()),
       {"Gen3MigrationResumedDesktopAlert", "Gen4.0 Setup Restarting",
        "We're moving your synced files from the folder named My Quarn Files to the folder named Quarn Sync. This "
        "should only take a few more minutes, but we recommend that you do not use Quarn Sync until this is "
        "completed. ",
        DesktopAlertType::MODAL}},
      {posting(Gen3MigrationFinishedNotification()),
       {"Gen3MigrationFinishedDesktopAlert", "Files Successfully Moved.",
        "Your new Quarn Sync folder is ready! We'll download new files from Quarn and wrap everything up, but you can "
        "start using Quarn Sync again and access your files from the Quarn Sync folder in your Favorites.",
        DesktopAlertType::MODAL}},
      {posting(Gen3MigrationFinishedNotification(true, "My Quarn Files (backup)")),
       {"Gen3MigrationFinishedWithLeftoversDesktopAlert", "Successfully Moved Files",
        "Your new Quarn Sync folder is ready! You can start using Quarn Sync again and access your files from the "
        "Quarn Sync folder in your Favorites. We'll finish and download new files from Quarn.\n\nUnfortunately, we "
        "weren't able to move everything over. Your remaining files are in the My Quarn Files (backup) folder.",
        DesktopAlertType::MODAL}},
      {posting(SyncFolderBackedUpNotification("/home/me/Quarn Sync (backup)", "LOGGED_IN_USER_CHANGED")),
       {"SyncRootFolderBackedUpDesktopAlert", "New Quarn Sync Folder",
        "Your files from another Quarn account were placed in a backup folder, which will not be synced and can be "
        "found at /home/me/Quarn Sync (backup).",
        DesktopAlertType::MODAL}},
      {posting(ShareQuarnLinkCompletedNotification("Report.pdf", "SUCCESS")),
       {"ShareQuarnLinkCompletedAlert", "Link Copied Successfully", "The link to Report.pdf was copied to the clipboard."}},
      {posting(ShareQuarnLinkCompletedNotification("Report.pdf", "APPARENTLY_NOT_YET_SYNCED")),
       {"ShareQuarnLinkCompletedAlert", "Unable to Copy Link",
        "The link to Report.pdf could not be copied while file syncing is in progress \u2014 try again after sync "
        "completes."}},
      {posting(ShareQuarnLinkCompletedNotification("Report.pdf")),
       {"ShareQuarnLinkCompletedAlert", "Unable to Copy Link",
        "The link to Report.pdf could not be copied \u2014 please try again."}},
      {posting(SyncFolderInvalidFileSystemNotification()),
       {"SyncRootFolderInvalidFileSystemAlert", "Your File System Is Not Supported by Quarn Sync.",
        "Quarn Sync requires a local Linux file system: ext2, ext3, ext4, btrfs, xfs, f2fs, zfs or tmpfs.", DesktopAlertType::MODAL,
        DesktopAlertAction::SHUTDOWN}},
      {posting(SyncAdminConfiguredFolderInvalidFileSystemNotification()),
       {"SyncAdminConfiguredFolderInvalidFileSystemAlert", "Quarn Sync Requires a Local Linux File System",
        "Contact your IT administrator to change the default Quarn Sync folder location.", DesktopAlertType::MODAL,
        DesktopAlertAction::SHUTDOWN}},
      {posting(Gen3FolderInvalidFileSystemNotification()),
       {"Gen3FolderInvalidFileSystemAlert", "Custom Location Not Supported",
        "Your files will be migrated to a new Quarn Sync folder."}},
      {posting(CannotConstructWebAppURLNotification("Report.pdf")),
       {"CannotConstructWebAppURLAlert", "Report.pdf cannot be viewed on " + company_website,
        "Make sure the item is synced and try again."}},
      {posting(IncompatibleQuarnEditNotification()),
       {"IncompatibleQuarnEditAlert", "Cannot upgrade Quarn Sync",
        "An incompatible version of Quarn Edit is installed. Visit " + quarn_edit_url +
            " to upgrade to the latest version.",
        DesktopAlertType::MODAL}},
      {posting(WindowsIconizerUpgradedNotification()),
       {"WindowsIconizerUpgradedAlert",
        "Quarn Sync has added a new feature: Right click any file to grab a Quarn link or view it on the Quarn web "
        "site.",
        "Restart your computer to complete this update.", DesktopAlertType::MODAL}},
      {posting(SyncCompleteUserNotification(one_download)),
       {"SyncCompleteDesktopAlert", "Single file (download):", "\"Report.pdf\" was updated by Quarn Sync"}},
      {posting(SyncCompleteUserNotification({{"8", "local_4", "Plan.txt", "CREATE"}})),
       {"SyncCompleteDesktopAlert", "Single file (upload):", "\"Plan.txt\" was successfully uploaded to Quarn"}},
      {posting(SyncCompleteUserNotification(two_items)),
       {"SyncCompleteDesktopAlert", "Multiple Files:", "2 files were updated by Quarn Sync."}},
      {posting(SyncCompleteUserNotification({})),
       {"SyncCompleteDesktopAlert", "Sync Complete", "Quarn Sync has finished syncing."}},
      {posting(PermissionDeniedNotification("EDIT", "Plan.txt", "Plan (conflict).txt", "Team")),
       {"PermissionDeniedDesktopAlert", "Permission denied: Plan.txt",
        "Plan.txt could not be saved to Quarn because you do not have edit permissions in the folder Team.Your "
        "changes have been saved to Plan (conflict).txt and the original file has been restored."}},
      {posting(PermissionDeniedNotification("CREATE", "Plan.txt", "Plan.txt", "Team")),
       {"PermissionDeniedDesktopAlert", "Permission denied: Plan.txt",
        "Plan.txt could not be uploaded to Quarn because you do not have upload permissions in the folder Team."}},
      {posting(OSEndOfLifeNotification("Windows 7", "Oct. 31, 2017")),
       {"OSEolDesktopAlert", "Windows 7 is no longer supported",
        "To continue using a supported version of Quarn Sync, you must update your OS."}},
      {posting(LockUnlockNotification("Report.pdf")),
       {"LockUnlockDesktopAlert", "File Locked", "Report.pdf is locked on Quarn."}},
      {posting(LockUnlockNotification("Report.pdf", false, "NETWORK_COMMUNICATION_ERROR")),
       {"LockUnlockDesktopAlert", "Failed to Unlock File",
        "Unable to unlock: Report.pdf on Quarn \u2014 you are not connected to the Internet."}},
      {posting(LockUnlockNotification("Report.pdf", true, "INVALID_API_RESPONSE")),
       {"LockUnlockDesktopAlert", "Failed to Lock File", "Unable to lock: Report.pdf on Quarn \u2014 please try again."}},
      {posting(SyncFinderExtensionDisabledNotification()),
       {"SyncFinderExtensionDisabledAlert", "Unable to Display Quarn Sync Icons in Finder",
        "Enable Quarn Finder Extension from System Preferences to display icons properly"}},
  };
  // The rows share one builder, which also shows that no notification leaves anything behind that
  // changes the next alert.
  for (const Case& c : cases) {
    // Several rows share a class, so the description is needed to tell which of them failed.
    SCOPED_TRACE(std::string(c.expected.class_name) + ": " + c.expected.description);
    alerts_.clear();
    c.post(*this);
    // Fatal, because front() on an empty vector is undefined. Requiring exactly one also catches a
    // notification delivered twice, such as once for its own class and once for a base class.
    ASSERT_EQ(alerts_.size(), 1u);
    // Refers to the alert owned by alerts_, so it is valid only until the next clear().
    const DesktopAlert& alert = *alerts_.front();
    // The class name is checked on its own, since equality between alerts ignores the class.
    EXPECT_EQ(alert.name(), c.expected.class_name);
    EXPECT_EQ(alert.title(), c.expected.title);
    EXPECT_EQ(alert.description(), c.expected.description);
    EXPECT_EQ(alert.alert_type(), c.expected.type);
    // Rows that leave the action out expect NONE, so an alert that gained a shutdown by mistake
    // would fail here.
    EXPECT_EQ(alert.action(), c.expected.action);
  }
}

// The sign-in and scanner notifications carry what their alerts need (the alerts' own texts are
// checked below, with the alert classes).
TEST_F(DesktopAlertBuilderTest, TheSignInAndScannerNotificationsGiveTheirAlerts) {
  // Here a row holds a ready alert instead of its texts, so this test checks that the builder
  // passes the right arguments on, and the wording is left to the tests of the alert classes.
  struct Case {
    std::function<void(DesktopAlertBuilderTest&)> post;
    DesktopAlertPtr expected;
  };
  // The same helper as in the table test above; it is local because each test has its own Case.
  auto posting = [](auto notification) {
    return [notification](DesktopAlertBuilderTest& test) { test.post(notification); };
  };
  // One exception pointer goes to both the notification and the expected alert, so both describe
  // the same failure. Its message contains a token on purpose, for the masking check at the end.
  const auto proxy_failure = std::make_exception_ptr(HttpProxyError("proxy refused: access_token=SECRETTOKEN1"));
  // The scanner row posts its paths as b/x, a and expects the alert for a, b/x, so their order
  // must not affect the result. Session storage appears with both values of its flag, because they
  // give different alerts.
  const std::vector<Case> cases = {
      {posting(ScannerInconsistencyNotification({"b/x", "a"})),
       std::make_shared<ScannerInconsistencyDesktopAlert>(std::vector<std::string>{"a", "b/x"})},
      {posting(SessionStorageFailedNotification(true)), std::make_shared<SessionStorageFailedDesktopAlert>(true)},
      {posting(SessionStorageFailedNotification(false)), std::make_shared<SessionStorageFailedDesktopAlert>(false)},
      {posting(DevicePinningFailedNotification()), std::make_shared<DevicePinningFailedDesktopAlert>()},
      {posting(AuthorizationFailedNotification("access_denied", "The user denied access")),
       std::make_shared<AuthorizationFailedDesktopAlert>("access_denied", "The user denied access")},
      {posting(AuthCodeExchangeFailedNotification(proxy_failure)),
       std::make_shared<AuthCodeExchangeFailedDesktopAlert>(proxy_failure)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected->name());
    alerts_.clear();
    c.post(*this);
    ASSERT_EQ(alerts_.size(), 1u);
    // Compares the alerts themselves and not the pointers. Equality looks at the fields only, so
    // the name is compared as well.
    EXPECT_EQ(*alerts_.front(), *c.expected);
    EXPECT_EQ(alerts_.front()->name(), c.expected->name());
  }
  // The proxy failure keeps its kind (reason 6), and the notification's text form masks the token.
  EXPECT_NE(AuthCodeExchangeFailedDesktopAlert(proxy_failure).description().find("Reason Code: (6)"),
            std::string::npos);
  // Masking must remove the token and nothing more: the text before it, proxy refused, has to
  // survive so that a log remains useful.
  const std::string text = AuthCodeExchangeFailedNotification(proxy_failure).to_string();
  EXPECT_EQ(text.find("SECRETTOKEN1"), std::string::npos) << text;
  EXPECT_NE(text.find("proxy refused"), std::string::npos) << text;
}

// Shows that a notification with unusable fields costs only its own alert: post() fails the test
// if anything is thrown back to the poster.
TEST_F(DesktopAlertBuilderTest, AFaultWhileBuildingIsLoggedAndGivesNoAlert) {
  // Most rows leave a required text empty and one has an empty list of files. The last row has an
  // item whose second field starts with neither of the two prefixes used above, so no direction
  // can be derived from it.
  const std::vector<std::function<void(DesktopAlertBuilderTest&)>> posts = {
      [](auto& t) { t.post(ConflictFSChangeNotification("", "b.txt", ResolutionAction::RENAME)); },
      [](auto& t) { t.post(ConflictFSChangeNotification("a.txt", "", ResolutionAction::RENAME)); },
      [](auto& t) { t.post(RemoveFolderNotification("")); },
      [](auto& t) { t.post(LockUnlockNotification("")); },
      [](auto& t) { t.post(ShareQuarnLinkCompletedNotification("", "SUCCESS")); },
      [](auto& t) { t.post(CannotConstructWebAppURLNotification("")); },
      [](auto& t) { t.post(NewProblemFilesNotification({})); },
      [](auto& t) { t.post(OSEndOfLifeNotification("Windows 7", "")); },
      [](auto& t) { t.post(OSEndOfLifeNotification("", "Oct. 31, 2017")); },
      [](auto& t) { t.post(SyncFolderBackedUpNotification("", "LOGGED_IN_USER_CHANGED")); },
      [](auto& t) { t.post(PermissionDeniedNotification("MOVE", "", "b", "Team")); },
      [](auto& t) { t.post(SyncCompleteUserNotification({{"7", "dropbox_2", "Report.pdf", "EDIT"}})); },
  };
  for (std::size_t i = 0; i < posts.size(); ++i) {
    // The closures have no printable name, so a failure is identified by its zero-based position
    // in the list.
    SCOPED_TRACE(i);
    // A new capture per row, so that a message logged for an earlier row cannot satisfy this one.
    test_support::LogCapture capture;
    alerts_.clear();
    posts[i](*this);
    // Both halves are needed: an empty list alone would also be seen if the notification had never
    // reached the builder.
    EXPECT_TRUE(alerts_.empty());
    EXPECT_TRUE(capture.contains("No desktop alert for ")) << ::testing::PrintToString(capture.messages());
  }
}

// The text of a failed notification ends up in the log, so a token carried in one of its fields
// must be masked there too.
TEST_F(DesktopAlertBuilderTest, TheLogOfAFailedAlertShowsNoToken) {
  // Kept in a variable so that the text posted and the text searched for cannot drift apart.
  const std::string token = "abcdefghijklmnopqrstuWXYZ";
  test_support::LogCapture capture;
  // The empty file name makes the build fail, and the status carries the token inside a piece of
  // JSON, the shape of a server's reply.
  post(ShareQuarnLinkCompletedNotification("", "refused: {\"access_token\": \"" + token + "\"}"));
  EXPECT_TRUE(alerts_.empty());
  // Fatal, because without a logged message the search below would pass without having checked
  // anything relevant.
  ASSERT_TRUE(capture.contains("No desktop alert for ShareQuarnLinkCompletedNotification"));
  // Looks through every captured message and not just the one about the alert, in case the token
  // leaks elsewhere.
  for (const std::string& message : capture.messages()) EXPECT_EQ(message.find(token), std::string::npos) << message;
}

// An alert is built only if all registered filters return true. The lock notification is accepted
// by one filter and refused by the other, so it is held back; the folder notification passes both.
TEST_F(DesktopAlertBuilderTest, FiltersCanHoldAlertsBack) {
  // Filters are handed over as shared pointers, and the same pointer is used later to unregister,
  // so the caller has to keep it.
  auto no_locks = std::make_shared<const DesktopAlertBuilder::AlertFilterFunction>(
      [](const Notification& n) { return n.name() != LockUnlockNotification::class_name; });
  // A filter that accepts everything shows that one approval does not outweigh another filter's
  // refusal.
  auto everything = std::make_shared<const DesktopAlertBuilder::AlertFilterFunction>(
      [](const Notification&) { return true; });
  builder_.register_alert_filter(no_locks);
  builder_.register_alert_filter(no_locks);  // kept once
  builder_.register_alert_filter(everything);
  post(LockUnlockNotification("Report.pdf"));
  post(RemoveFolderNotification("Photos"));
  // Two notifications were posted and one alert came through, which must be the folder's.
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0]->name(), "RemoveFolderDesktopAlert");

  builder_.unregister_alert_filter(no_locks);  // one entry only: gone now
  builder_.unregister_alert_filter(no_locks);  // absent: no error
  post(LockUnlockNotification("Report.pdf"));
  // The same lock notification that was held back before now adds the second alert, though the
  // accepting filter is still registered.
  EXPECT_EQ(alerts_.size(), 2u);
}

// A filter that throws counts as a refusal, and its exception must not escape from notify();
// post() checks the latter.
TEST_F(DesktopAlertBuilderTest, AFilterThatFailsHoldsTheAlertBackAndNotThePoster) {
  // The return type is written out because a body that only throws would be deduced as void and
  // would not fit a filter that returns bool.
  auto broken = std::make_shared<const DesktopAlertBuilder::AlertFilterFunction>(
      [](const Notification&) -> bool { throw std::runtime_error("broken filter"); });
  builder_.register_alert_filter(broken);
  post(RemoveFolderNotification("Photos"));
  EXPECT_TRUE(alerts_.empty());
}

// Pins the number of subscriptions and some positions in their order, so adding, removing or
// moving a class means updating this test as well.
TEST_F(DesktopAlertBuilderTest, SubscribesInTheDocumentedOrderAndNoSubclass) {
  std::vector<std::string> classes = builder_.subscribed_notification_classes();
  EXPECT_EQ(classes.size(), 28u);
  EXPECT_EQ(classes.front(), "ScannerInconsistencyNotification");
  // Indexes count from zero, so this is the fifth class and the next check looks at the
  // fourteenth.
  EXPECT_EQ(classes[4], "SessionStorageFailedNotification");
  EXPECT_EQ(classes[13], "AuthCodeExchangeFailedNotification");
  EXPECT_EQ(classes.back(), "SyncFinderExtensionDisabledNotification");
  // The generic folder error and its permission subclasses are three topics with three alerts.
  post(SyncRootFolderGenericFSErrorNotification("x"));
  post(SyncRootFolderCreationPermissionErrorNotification("x"));
  // Two posts give two alerts. If a permission error also reached the subscriber of its generic
  // base class, there would be three.
  ASSERT_EQ(alerts_.size(), 2u);
  // The alerts arrive in the order of the posts, so each position identifies its notification.
  EXPECT_EQ(alerts_[0]->name(), "SyncRootFolderGenericFSErrorDesktopAlert");
  EXPECT_EQ(alerts_[1]->name(), "SyncRootFolderCreationPermissionErrorDesktopAlert");
}

// The builder already exists when the mode is set, as the fixture creates it before the test body
// runs. The wording therefore has to be chosen when the alert is built, not when the builder is.
TEST_F(DesktopAlertBuilderTest, InTheDriveModeProblemFilesAreNotUpdated) {
  test_support::ScopedEnvironmentVariable mode("SYNC_MODE", "QUARN_DESKTOP");
  post(NewProblemFilesNotification({{"Docs/Report.pdf", "NAME_TOO_LONG", 1, "Local"}}));
  ASSERT_EQ(alerts_.size(), 1u);
  // The same notification gives Items not synced in the default mode, as the first table shows.
  EXPECT_EQ(alerts_[0]->title(), "Items not updated");
  EXPECT_EQ(alerts_[0]->description(), "'Report.pdf' could not be updated.");
}

// The constructor tells two kinds of misuse apart: a known action on a type that cannot carry it
// raises NotImplementedError, while a type or an action outside the known sets raises
// AssertionError.
TEST(DesktopAlertTest, OnlyAModalAlertCarriesAnAction) {
  EXPECT_THROW(DesktopAlert("t", "d", DesktopAlertType::TEMPORARY, DesktopAlertAction::SHUTDOWN), NotImplementedError);
  EXPECT_THROW(DesktopAlert("t", "d", DesktopAlertType::STICKY, DesktopAlertAction::SHUTDOWN), NotImplementedError);
  // The one accepted combination of the three: the same action on a modal alert is kept and can be
  // read back.
  DesktopAlert modal("t", "d", DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN);
  EXPECT_EQ(modal.action(), DesktopAlertAction::SHUTDOWN);
  EXPECT_THROW(DesktopAlert("t", "d", "POPUP"), AssertionError);
  // The type is a valid one here, so the failure can only come from the unknown action.
  EXPECT_THROW(DesktopAlert("t", "d", DesktopAlertType::MODAL, "REBOOT"), AssertionError);
}

// Equality compares the fields and ignores the class, which is why the builder tests check name()
// separately.
TEST(DesktopAlertTest, AlertsOfDifferentClassesWithEqualFieldsAreEqual) {
  SyncRootFolderMissingDesktopAlert missing;
  // Copies the texts from the specific alert and repeats its type and action, so that only the
  // class differs.
  DesktopAlert same(missing.title(), missing.description(), DesktopAlertType::MODAL, DesktopAlertAction::SHUTDOWN);
  EXPECT_EQ(missing, same);
  // Leaving out the action gives NONE, so this pair differs in the action alone and must be
  // unequal.
  EXPECT_FALSE(missing == DesktopAlert(missing.title(), missing.description(), DesktopAlertType::MODAL));
  // With only a title and a description, the type defaults to TEMPORARY and the action to NONE.
  EXPECT_EQ(DesktopAlert("Sync", "Done").to_string(),
            "DesktopAlert: title Sync, description Done, alert type TEMPORARY, action NONE");
  // The text form starts with the concrete class, even though that class plays no part in
  // equality.
  EXPECT_EQ(ConflictFSChangeDesktopAlert("a", "b").to_string(),
            "ConflictFSChangeDesktopAlert: title a was renamed b, description a was renamed to b, due to conflicting "
            "changes made on Quarn., alert type TEMPORARY, action NONE");
  // The byte form is the same text, so whatever reads one can rely on the format of the other.
  EXPECT_EQ(DesktopAlert("Sync", "Done").to_bytes(), DesktopAlert("Sync", "Done").to_string());
}

// Covers both sides of the limit: eight paths are all listed without a remainder line, and ten are
// cut.
TEST(DesktopAlertTest, TheScannerAlertListsAtMostEightSortedPaths) {
  // Deliberately unsorted, so the expected list also proves the sorting.
  std::vector<std::string> eight = {"h", "b", "g", "a", "f", "c", "e", "d"};
  ScannerInconsistencyDesktopAlert exactly_eight(eight);
  EXPECT_EQ(exactly_eight.title(), "Quarn Sync is unable to access certain files/folders in your Quarn Sync folder:");
  EXPECT_EQ(exactly_eight.description(),
            "\t- a\n\t- b\n\t- c\n\t- d\n\t- e\n\t- f\n\t- g\n\t- h\n\nVerify that these files/folders have the right "
            "user permission, close all related applications, and restart Quarn Sync.");
  // Paths that cannot be read stop the application, hence a modal alert that carries the shutdown
  // action.
  EXPECT_EQ(exactly_eight.alert_type(), DesktopAlertType::MODAL);
  EXPECT_EQ(exactly_eight.action(), DesktopAlertAction::SHUTDOWN);

  // Sorted, these are a to i and then j/x. The first eight, a to h, are shown, and 10 - 8 = 2 are
  // counted as more. Sorting has to come before cutting, or j/x and i would be listed, as they are
  // among the first eight given.
  std::vector<std::string> ten = {"j/x", "b", "i", "a", "h", "c", "g", "d", "f", "e"};
  ScannerInconsistencyDesktopAlert ten_paths(ten);
  EXPECT_EQ(ten_paths.description(),
            "\t- a\n\t- b\n\t- c\n\t- d\n\t- e\n\t- f\n\t- g\n\t- h\n\t(and 2 more...)\n\nVerify that these "
            "files/folders have the right user permission, close all related applications, and restart Quarn Sync.");
}

// The alert inspects the stored exception and turns its type, and in one case its text, into a
// reason code and one of three opening sentences.
TEST(DesktopAlertTest, TheCodeExchangeAlertShowsTheReasonOfTheFailure) {
  // Taking the exception by its own type matters, because make_exception_ptr() copies the static
  // type and a base parameter would lose the class that the alert looks for.
  auto failure = [](auto exception) { return std::make_exception_ptr(exception); };
  // Used for reasons 1 and 2, where trying again is the advice; the network text covers 0, 3, 4,
  // 5, 7 and 8, and the proxy text belongs to 6.
  const std::string retry_text = "There was a login error. Please try logging in again.";
  const std::string network_text =
      "There was a login error. Please make sure your network is connected and try logging in again.";
  const std::string proxy_text =
      "There was a proxy connection error. Please check your network settings and try logging in again.";
  struct Case {
    // May be null, which is treated like an unknown failure.
    std::exception_ptr failure;
    int reason;
    std::string reason_text;
  };
  // The first two rows have the same class and error code, and only the description differs: the
  // expired code gives 1, the other text 2. A blocked protocol shares reason 6 with a proxy
  // failure. Timeout, proxy and certificate errors each keep a code apart from the general
  // connection error's 8. An unrecognised exception and a null pointer both end at 0, so the alert
  // can be built for any failure.
  const std::vector<Case> cases = {
      {failure(OAuth2ValidationException("invalid_grant", "The authorization code has expired")), 1, retry_text},
      {failure(OAuth2ValidationException("invalid_grant", "Wrong code")), 2, retry_text},
      {failure(OAuth2NeedToRetryException()), 2, retry_text},
      {failure(BadResponseExpectedJson("html")), 3, network_text},
      {failure(std::system_error(std::make_error_code(std::errc::connection_reset))), 4, network_text},
      {failure(HttpTimeout("timed out")), 5, network_text},
      {failure(HttpProxyError("proxy refused")), 6, proxy_text},
      {failure(BlockedProtocolError("http://x")), 6, proxy_text},
      {failure(HttpSSLError("bad certificate")), 7, network_text},
      {failure(HttpConnectionError("refused")), 8, network_text},
      {failure(std::runtime_error("other")), 0, network_text},
      {nullptr, 0, network_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    AuthCodeExchangeFailedDesktopAlert alert(c.failure);
    EXPECT_EQ(alert.title(), "Quarn Sync is unable to login");
    // The description is the opening sentence, a fixed middle part and the code in brackets, so
    // reason 5 ends in Reason Code: (5).
    EXPECT_EQ(alert.description(), c.reason_text + " If you still experience issues, please restart Quarn Sync. "
                                                   "Reason Code: (" +
                                       std::to_string(c.reason) + ")");
    EXPECT_EQ(alert.alert_type(), DesktopAlertType::MODAL);
  }
}

// Constructs alerts without the builder, so errors in the arguments surface here as exceptions
// instead of log lines.
TEST(DesktopAlertTest, AlertsBuiltDirectlyByTheShell) {
  // The flag alone decides the type: true gives a modal alert and false a sticky one.
  EXPECT_EQ(SessionStorageFailedDesktopAlert(true).alert_type(), DesktopAlertType::MODAL);
  EXPECT_EQ(SessionStorageFailedDesktopAlert(false).alert_type(), DesktopAlertType::STICKY);
  EXPECT_EQ(SessionStorageFailedDesktopAlert(false).description(),
            "Quarn Sync was unable to access your keyring (the desktop's password store) to securely store your log "
            "in details. Please ensure Quarn Sync has access to your keyring and log in again.");
  DevicePinningFailedDesktopAlert pinning;
  EXPECT_EQ(pinning.title(), "Quarn Sync is unable to obtain a unique device ID");
  // Without a device ID the application cannot go on, so this alert carries the shutdown action.
  EXPECT_EQ(pinning.action(), DesktopAlertAction::SHUTDOWN);
  AuthorizationFailedDesktopAlert authorization("access_denied", "The user denied access");
  // The error code goes into the title and the longer explanation into the description, so
  // swapping the two arguments would show up here.
  EXPECT_EQ(authorization.title(), "Authorization failed due to access_denied");
  EXPECT_EQ(authorization.description(), "Description: The user denied access");
  // The tables use EDIT and CREATE, each with its own wording. Any other operation, such as COPY
  // here, has no text and is rejected by the constructor.
  EXPECT_THROW(PermissionDeniedDesktopAlert("COPY", "a", "b", "c"), ValueError);
  // An empty error code means success, so the title is the plain one and not Failed to Lock File.
  EXPECT_EQ(LockUnlockDesktopAlert("a", true, "").title(), "File Locked");
  // A status that the alert does not know falls back to the failure title; only a recognised
  // success may claim that the link was copied.
  EXPECT_EQ(ShareQuarnLinkCompletedAlert("a", "SOMETHING_NEW").title(), "Unable to Copy Link");
}

}  // namespace
}  // namespace quarn::ui
