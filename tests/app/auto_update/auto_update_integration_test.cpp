// The update check against the loopback service over real HTTPS: the release query, the download
// into a real update folder, the verification, the attempt count in a real preferences database.
// The installer is a recorder (the hand-over has tests of its own).
#include "app/auto_update/auto_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "remote_logging/metrics_models.h"
#include "support/api_test_support.h"
#include "support/db_test_support.h"
#include "support/recording_app_metric_sink.h"
#include "support/scoped_environment_variable.h"
#include "support/thread_test_utils.h"
#include "support/update_packages.h"
#include "sync/preferences_manager.h"
#include "util/network/loopback_fixture.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using local_service::Release;
using namespace std::chrono_literals;

// Both versions are above the running one, 4.0.8127: 4.1.0 wins at the second number, although
// 8127 is larger than 0. kNewest is also above kNewer, so offering it after kNewer counts as a new
// version and not as another try of the same one.
constexpr const char* kNewer = "4.1.0";
constexpr const char* kNewest = "4.2.0";

// A test offers a release to the loopback service, builds the checker with `make` and calls
// check_for_update, then reads what happened from the service's request log, the recorded metrics,
// the stored preferences and `installs`.
class AutoUpdateTest : public test_support::LoopbackServiceTest {
 protected:
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    configure_service_addresses();
    // A shared instance left by an earlier test is dropped before the first preference is set, and
    // again in TearDown, so no test reads its attempt count through another test's instance.
    PreferencesManager::reset_shared_instance();
    NetworkLayerOptions network_options;
    network_options.session = std::make_shared<QuarnSession>(session_options());
    // A constant in place of random numbers keeps the network layer's behaviour the same from run
    // to run.
    network_options.random = [] { return 0.5; };
    // The service's port is known only once it runs, so the host entry is put together here and
    // carries the port.
    network_options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    network = std::make_shared<NetworkLayer>(network_options);
    session = std::make_shared<test_support::RenewableToken>(token);
    set_app_metric_sink(metrics);
    fs::create_directories(updates);
    // An empty version and a count of 0 are the state before any attempt; the expected counts
    // below start from it.
    set_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_VERSION, PreferenceValue(std::string()));
    set_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_COUNT, PreferenceValue(std::int64_t{0}));
  }
  void TearDown() override {
    // The checker goes first, while the metric sink, the preferences and the service it works with
    // are still in place.
    auto_update.reset();
    set_app_metric_sink(nullptr);
    PreferencesManager::reset_shared_instance();
    LoopbackServiceTest::TearDown();
  }

  // Session, network and the two directories are always the fixture's, whatever the caller set; a
  // launcher or stop function given by the caller is kept. A second call destroys the first
  // checker, so a reference from an earlier call must not be used after it.
  AutoUpdate& make(AutoUpdateOptions options = {}) {
    options.session = session;
    options.network = network;
    options.updater_directory = updates.string();
    options.logs_directory = (dir.path() / "logs").string();
    if (!options.launch_installer) {
      // The recorder returns instead of ending the process, so the check comes back with
      // HANDED_OVER and a test can run the next check in the same process.
      options.launch_installer = [this](const InstallRequest& request) {
        std::lock_guard lock(mutex);
        installs.push_back(request);
      };
    }
    // False tells the checker that no updater service had been running. A test that returns true
    // gets the UNEXPECTED_SERVICE_RUNNING metric.
    if (!options.stop_updater_service) options.stop_updater_service = [] { return false; };
    auto_update = std::make_unique<AutoUpdate>([] { return false; }, std::move(options));
    return *auto_update;
  }

  // Offers `version` as a package under `name`, signed with the test key unless told otherwise.
  void offer(const std::string& version, const std::string& name, const std::string& bytes,
             std::optional<std::string> checksum, std::optional<std::string> signature) {
    // The download is registered first because the release needs its URL. A missing signature
    // leaves the metadata an empty object, not null, so the release differs from a good one in
    // that key alone.
    const std::string url = service->add_download(name, bytes);
    nlohmann::json metadata = nlohmann::json::object();
    if (signature) metadata["signature"] = *signature;
    service->set_releases({Release{version, "linux64", url, checksum, metadata}});
  }
  // Checksum and signature are taken from the very bytes that are served. The signature covers the
  // version too, so the version signed here must be the one offered.
  void offer_good(const std::string& version) {
    const std::string bytes = test_support::make_test_build_package("quarn-sync", version);
    offer(version, "quarn-sync-" + version + ".zip", bytes, test_support::sha1_hex_of(bytes),
          test_support::sign_update_package(version, bytes));
  }
  std::size_t downloads() const {
    std::size_t count = 0;
    // rfind with position 0 can match only at the start of the path, so this is a prefix test. The
    // count runs over the whole test: a check that reuses a cached package leaves it unchanged.
    for (const auto& r : service->requests()) count += r.path.rfind("/_downloads/", 0) == 0 ? 1 : 0;
    return count;
  }
  std::size_t version_queries() const {
    std::size_t count = 0;
    // The path is compared whole; that works because the request keeps its query string in a field
    // of its own.
    for (const auto& r : service->requests()) count += r.path == "/2.0/apps/me/versions" ? 1 : 0;
    return count;
  }
  std::vector<std::string> metric_types() const {
    std::vector<std::string> types;
    for (const auto& m : metrics->metrics()) types.push_back(m.metric_type);
    return types;
  }
  std::size_t install_count() const {
    std::lock_guard lock(mutex);
    return installs.size();
  }
  std::vector<fs::path> folder_entries() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(updates)) found.push_back(e.path().filename());
    return found;
  }

  // The location is a member, so it is in force before SetUp touches the preferences, and the
  // database lands in this test's own folder.
  test_support::ScopedDBFileLocation location{DBFileKind::DATABASE_FILE, (dir.path() / "sync.db").string()};
  fs::path updates = dir.path() / "autoupdate";
  std::shared_ptr<NetworkLayer> network;
  std::shared_ptr<test_support::RenewableToken> session;
  std::shared_ptr<test_support::RecordingAppMetricSink> metrics = std::make_shared<test_support::RecordingAppMetricSink>();
  std::unique_ptr<AutoUpdate> auto_update;
  mutable std::mutex mutex;
  std::vector<InstallRequest> installs;
};

TEST_F(AutoUpdateTest, TheQueryNamesThisPlatformAndVersion) {
  offer_good(kNewer);
  AutoUpdate& au = make();
  EXPECT_EQ(au.check_for_update(false, std::nullopt), AutoUpdateOutcome::HANDED_OVER);
  // The log is copied once, so that both iterators of the search below belong to the same
  // container.
  const auto queries = service->requests();
  const auto query = std::find_if(queries.begin(), queries.end(),
                                  [](const auto& r) { return r.path == "/2.0/apps/me/versions"; });
  ASSERT_NE(query, queries.end());
  EXPECT_THAT(query->query_string, ::testing::HasSubstr("platform=linux64"));
  EXPECT_THAT(query->query_string, ::testing::HasSubstr("version_after=4.0.8127"));
}

// The service offers only later releases; a release source that offers the running one (the local
// source here) must not lead to an installation, and the update folder is emptied.
TEST_F(AutoUpdateTest, ARunningVersionEqualToTheOfferEmptiesTheUpdateFolder) {
  // The local source looks for its folder below HOME, so HOME is pointed at the test's folder and
  // the payload is laid out there.
  test_support::ScopedEnvironmentVariable home("HOME", dir.path().string());
  ScopedConfigurationOverride local("auto_update.enable_local_auto_update", ConfigValue(true));
  fs::create_directories(dir.path() / "quarn_sync_local_auto_update");
  // The temporary stream is closed at the end of the statement, so the payload is on disk before
  // the check reads it. Its download URL leads nowhere: NOT_NEWER can only come from comparing the
  // versions, without a package.
  std::ofstream(dir.path() / "quarn_sync_local_auto_update" / "json_payload")
      << nlohmann::json{{"version_name", "4.0.8127"}, {"download_url", "/nowhere/p.zip"}}.dump();
  // A file and a folder are both put there, so emptying has to cope with either kind.
  std::ofstream(updates / "Quarn Sync - 4.0.9.zip") << "an older package";
  fs::create_directories(updates / "leftover");
  bool asked_to_stop = false;
  // The assignment yields true, so one expression both notes the call and reports a service that
  // had been running.
  AutoUpdate& au = make({.stop_updater_service = [&] { return asked_to_stop = true; }});
  EXPECT_EQ(au.check_for_update(false, std::nullopt), AutoUpdateOutcome::NOT_NEWER);
  EXPECT_TRUE(folder_entries().empty());
  EXPECT_TRUE(asked_to_stop);
  EXPECT_THAT(metric_types(), ::testing::Contains(std::string(DashboardMetrics::UNEXPECTED_SERVICE_RUNNING)));
  EXPECT_EQ(install_count(), 0u);
}

// The recorder never replaces the running program, so each hand-over looks like a failed one at
// the next check. The stored count goes 1, 2, 3; the fourth check finds the three tries used up,
// gives ABANDONED and leaves the installs at 3.
TEST_F(AutoUpdateTest, ThreeFailedHandOversAbandonTheFourthOfferAndTheNextVersionCountsOne) {
  offer_good(kNewer);
  AutoUpdate& au = make();
  for (int attempt = 1; attempt <= AutoUpdate::MAX_UPDATE_TRIES; ++attempt) {
    EXPECT_EQ(au.check_for_update(false, std::nullopt), AutoUpdateOutcome::HANDED_OVER) << attempt;
    EXPECT_EQ(get_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_COUNT).int64(), attempt);
  }
  EXPECT_EQ(au.check_for_update(false, std::nullopt), AutoUpdateOutcome::ABANDONED);
  EXPECT_EQ(install_count(), 3u);
  EXPECT_THAT(metric_types(), ::testing::Contains(std::string(DashboardMetrics::ABANDONED_AUTO_UPDATE)));

  // The count belongs to the version stored beside it: with 4.2.0 offered it starts again at 1
  // instead of going on to 4.
  offer_good(kNewest);
  EXPECT_EQ(au.check_for_update(false, std::nullopt), AutoUpdateOutcome::HANDED_OVER);
  EXPECT_EQ(get_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_VERSION).text(), kNewest);
  EXPECT_EQ(get_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_COUNT).int64(), 1);
  // install_count() takes this same non-recursive mutex, so it must not be called from here to the
  // end of the test.
  std::lock_guard lock(mutex);
  ASSERT_EQ(installs.size(), 4u);
  EXPECT_EQ(installs.back().expected_version, kNewest);
  EXPECT_EQ(installs.back().current_version, "4.0.8127");
  // The package is stored under a name made from its version, not under the offered one,
  // quarn-sync-4.2.0.zip.
  EXPECT_EQ(installs.back().package_path, (updates / "Quarn Sync - 4.2.0.zip").string());
  EXPECT_TRUE(installs.back().signature.has_value());
}

TEST_F(AutoUpdateTest, ACachedGoodPackageIsReusedWithoutADownloadAndABadOneIsFetchedAgain) {
  offer_good(kNewer);
  AutoUpdate& au = make();
  EXPECT_EQ(au.check_for_update(false, std::nullopt), AutoUpdateOutcome::HANDED_OVER);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(au.check_for_update(false, std::nullopt), AutoUpdateOutcome::HANDED_OVER);
  EXPECT_EQ(downloads(), 1u) << "the good package in the folder was used";
  std::vector<std::string> download_types;
  // The metrics are read before the third check, so the list holds two entries: the first check
  // downloaded, the second used the cached file.
  for (const auto& m : metrics->metrics()) {
    if (m.metric_type == DashboardMetrics::AUTO_UPDATE_DOWNLOAD_METRIC_TYPE) {
      EXPECT_TRUE(m.is_timer);
      download_types.push_back(m.key_values["download_type"]);
    }
  }
  EXPECT_EQ(download_types, (std::vector<std::string>{"normal", "cached"}));

  // The file keeps the name the checker looks for and loses its content, so a lookup by name alone
  // would take it for the good package.
  std::ofstream(updates / "Quarn Sync - 4.1.0.zip", std::ios::trunc) << "damaged";
  // This is the third hand-over of 4.1.0, the last one before the version is abandoned; another
  // check added before it would turn this outcome into ABANDONED.
  EXPECT_EQ(au.check_for_update(false, std::nullopt), AutoUpdateOutcome::HANDED_OVER);
  EXPECT_EQ(downloads(), 2u);
}

TEST_F(AutoUpdateTest, APackageWithABadChecksumOrSignatureIsNeverHandedOverWhateverItsName) {
  const std::string bytes = test_support::make_test_build_package("quarn-sync", kNewer);
  const std::string sha1 = test_support::sha1_hex_of(bytes);
  const std::string good = test_support::sign_update_package(kNewer, bytes);
  const std::string other_key(64, '1');
  // `what` labels a failure through SCOPED_TRACE; the remaining fields are what the service offers
  // and the outcome that must follow.
  struct Case {
    std::string what;
    std::string name;
    std::optional<std::string> checksum;
    std::optional<std::string> signature;
    std::string_view outcome;
  };
  // RETRIEVAL_FAILED stands for a package whose checksum or signature does not hold, FAILED for a
  // name without a .zip extension, even with a good checksum and signature. p.ZIP belongs to the
  // first group, which shows that the extension is compared without regard to case.
  const std::vector<Case> cases = {
      {"a wrong checksum", "p.zip", std::string(40, 'a'), good, AutoUpdateOutcome::RETRIEVAL_FAILED},
      {"no checksum", "p.zip", std::nullopt, good, AutoUpdateOutcome::RETRIEVAL_FAILED},
      {"no signature", "p.zip", sha1, std::nullopt, AutoUpdateOutcome::RETRIEVAL_FAILED},
      {"a signature of another key", "p.zip", sha1, test_support::sign_update_package(kNewer, bytes, other_key),
       AutoUpdateOutcome::RETRIEVAL_FAILED},
      {"a signature of another version", "p.zip", sha1, test_support::sign_update_package(kNewest, bytes),
       AutoUpdateOutcome::RETRIEVAL_FAILED},
      {"a signature of other bytes", "p.zip", sha1, test_support::sign_update_package(kNewer, bytes + "x"),
       AutoUpdateOutcome::RETRIEVAL_FAILED},
      {"an upper-case extension, bad signature", "p.ZIP", sha1, std::string(128, '0'),
       AutoUpdateOutcome::RETRIEVAL_FAILED},
      {"a .p7 package", "p.zip.p7", sha1, good, AutoUpdateOutcome::FAILED},
      {"a package without extension", "package", sha1, good, AutoUpdateOutcome::FAILED},
      {"an executable", "p.exe", sha1, good, AutoUpdateOutcome::FAILED},
  };
  // One checker serves all ten cases. Failed retrievals must not count as attempts: if they did,
  // the fourth case would already give ABANDONED.
  AutoUpdate& au = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The folder is emptied between cases so that a file left by one cannot stand in for the
    // package of the next.
    for (const auto& e : fs::directory_iterator(updates)) fs::remove_all(e.path());
    offer(kNewer, c.name, bytes, c.checksum, c.signature);
    EXPECT_EQ(au.check_for_update(false, std::nullopt), c.outcome);
    EXPECT_EQ(install_count(), 0u);
  }
  // A package the service names with a version that is no number never becomes a file name.
  service->set_releases({Release{"4.1.0/../../x", "linux64", service->add_download("q.zip", bytes), sha1,
                                 nlohmann::json{{"signature", good}}}});
  // Checksum and signature fit the bytes and version 4.1.0, so the version string itself is what
  // is left to refuse.
  EXPECT_EQ(au.check_for_update(false, std::nullopt), AutoUpdateOutcome::FAILED);
  EXPECT_EQ(install_count(), 0u);
}

TEST_F(AutoUpdateTest, AnAuthenticationFailureWaitsForAuthReadyInsteadOfThePeriod) {
  // The running version is offered, so the check after signing in has nothing to install and the
  // loop simply goes on.
  offer_good("4.0.8127");
  session->set("not-a-valid-token");
  // The callbacks may run on the loop's thread while the test reads, so this mutex guards both
  // lists.
  std::mutex waits_mutex;
  std::vector<std::optional<Seconds>> waits;
  std::vector<std::string> failed_tokens;
  auto& center = NotificationCenter::get_shared_instance();
  const Subscription failures = center.subscribe<AuthenticationStatusChangedNotification>(
      "test", [&](const AuthenticationStatusChangedNotification& n) {
        std::lock_guard lock(waits_mutex);
        if (n.status() == AuthenticationStatus::AUTH_FAILED) failed_tokens.push_back(n.access_token());
      });
  // With a short period, a loop that still kept to it would soon check and wait again, and a
  // second entry would turn up in `waits`.
  ScopedConfigurationOverride period("auto_update.new_version_check_period", ConfigValue(1));
  AutoUpdate& au = make({.random_unit = [] { return 0.0; },
                         .on_wait = [&](std::optional<Seconds> wait) {
                           std::lock_guard lock(waits_mutex);
                           waits.push_back(wait);
                         }});
  au.start();
  // Inside namespace quarn, `testing` means quarn::testing, the project's helpers; the names of
  // GoogleTest need the leading `::`.
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(waits_mutex);
    return !waits.empty();
  }, 60s));
  {
    // The block gives the mutex back before the next wait_until, whose predicate locks it again.
    std::lock_guard lock(waits_mutex);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_FALSE(waits[0].has_value()) << "the loop waits to be woken, not for the period";
    EXPECT_EQ(failed_tokens, std::vector<std::string>{"not-a-valid-token"});
  }
  EXPECT_FALSE(au.new_version_check_period().has_value());
  const std::size_t queries_before = version_queries();

  // The good token has to be in the session before the notification goes out, since the loop it
  // wakes queries with whatever token the session then holds.
  session->set(token);
  center.notify(AuthenticationStatusChangedNotification("", AuthenticationStatus::AUTH_READY, token));
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(waits_mutex);
    // At least two, not exactly two: with the short period the loop may have gone round again
    // before the test looks.
    return waits.size() >= 2;
  }, 60s));
  EXPECT_GT(version_queries(), queries_before);
  {
    std::lock_guard lock(waits_mutex);
    ASSERT_TRUE(waits[1].has_value()) << "signed in again, the loop keeps its period";
  }
  // on_wait refers to `waits` and `waits_mutex`, locals of this test, so the loop has to end
  // before they do.
  au.stop();
  center.unsubscribe("test", failures);
}

}  // namespace
}  // namespace quarn
