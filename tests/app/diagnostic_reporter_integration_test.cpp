// Sending the logs to support against the loopback service over real HTTPS: the settings lookup
// with the client-credentials grant, the JWT sign-in the settings name (verified by the service),
// the archive and its description in the support folder; what the archive holds and never holds;
// the archive left on the desktop when the service cannot be reached; the dialogs on the way.
#include "app/diagnostic_reporter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/question_prefs.h"
#include "app/sync_app.h"
#include "conf/configuration.h"
#include "oracle/answerers.h"
#include "oracle/oracle.h"
#include "oracle_messages/user_message.h"
#include "platform/file_manager/file_manager.h"
#include "quarnsdk/client.h"
#include "quarnsdk/config.h"
#include "quarnsdk_internal/network_controller.h"
#include "support/db_test_support.h"
#include "support/local_service_client.h"
#include "support/scoped_environment_variable.h"
#include "sync/preferences_manager.h"
#include "util/network/loopback_fixture.h"
#include "util/zip_utils.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnvironmentVariable;

// Answers every dialog with `answer` and keeps what it was shown.
class DialogRecorder final : public QuestionTypeBasedAnswerer<UserMessage> {
 public:
  struct Shown {
    std::string id, title, description;
  };
  explicit DialogRecorder(bool answer) : answer_(answer) {}

  // Hands out a copy made under the lock, since dialogs can arrive on another thread while a test
  // reads.
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Waits (bounded) until `count` dialogs were shown.
  bool wait_for(std::size_t count) const {
    std::unique_lock lock(mutex_);
    // The condition is checked under the lock, so dialogs shown before the call count too. It
    // tells that they were shown, not that their answers are set already.
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] { return shown_.size() >= count; });
  }

 protected:
  void _attempt_to_answer(const std::string&, const QuestionPtr& question, const AnswerPtr& answer) override {
    // The cast is unchecked and relies on the base class passing on only questions of its type,
    // UserMessage.
    const auto& message = static_cast<const UserMessage&>(*question);
    {
      // Recorded before the answer is set, so whoever is released by the answer finds the dialog
      // in shown(). The lock ends before set_result, because code that runs on the answer may show
      // the next dialog or read the list.
      std::lock_guard lock(mutex_);
      shown_.push_back({message.user_message_id(), message.title(), message.description()});
    }
    answer->set_result(answer_);
    changed_.notify_all();
  }

 private:
  bool answer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Shown> shown_;
};

// Creates the missing folders above the file and replaces an existing file.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The relative paths of every file below `folder`.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Paths are relative to `folder` and use "/", such as "Logs/a.log"; folders themselves are
    // left out, so an empty one leaves no trace in the result.
    if (entry.is_regular_file()) out.insert(entry.path().lexically_relative(folder).generic_string());
  }
  return out;
}

class DiagnosticReporterTest : public test_support::LoopbackServiceTest {
 protected:
  // Makes the loopback service know the two clients under the ids and secrets of the program's own
  // configuration. For "client_settings", for example, the id is read from
  // diagnostic_reporter.client_settings_client_id.
  local_service::LocalServiceOptions service_options() override {
    auto options = LoopbackServiceTest::service_options();
    const Configuration& config = Configuration::get_shared_instance();
    for (const char* app : {"client_settings", "log_uploader"}) {
      options.clients.emplace_back(config.get_string(fmt::format("diagnostic_reporter.{}_client_id", app)),
                                   config.get_string(fmt::format("diagnostic_reporter.{}_client_secret", app)));
    }
    return options;
  }

  void SetUp() override {
    // Comes first, since the test folder and the running service are used in all that follows.
    LoopbackServiceTest::SetUp();
    home = dir.path() / "home";
    for (const auto& [name, folder] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "home/data"},
                                       {"XDG_CONFIG_HOME", "home/config"}, {"TMPDIR", "tmp"}}) {
      fs::create_directories(dir.path() / folder);
      // The variables must be in place before FileManager is asked for paths below, or the trust
      // file, the logs and the databases would be looked for in the real home. Keeping the objects
      // in the fixture keeps the values for the whole test.
      environment.push_back(std::make_unique<ScopedEnvironmentVariable>(name, (dir.path() / folder).string()));
    }
    // The service's CA as the application's trust file (what a start makes of the installed bundle).
    service->write_ca_file(FileManager::get_file_sys_path(FileType::CACERT_FILE));
    configure_service_addresses();
    // The token address has its own setting, so it is pointed at the loopback service separately.
    overrides.push_back(std::make_unique<ScopedConfigurationOverride>(
        "api.oauth_url", ConfigValue(service->base_url() + "oauth2/")));
    // "0" is the root folder of whichever account signs in, so no folder has to be made first, and
    // support_folder_items can list folder 0.
    overrides.push_back(std::make_unique<ScopedConfigurationOverride>("logs.upload_folder_id", ConfigValue("0")));
    overrides.push_back(
        std::make_unique<ScopedConfigurationOverride>("diagnostic_reporter.log_upload_timeout", ConfigValue(20)));
    // Starts from a fresh oracle, so that a recorder registered by an earlier test does not answer
    // this test's dialogs.
    SyncOracle::reset_shared_instance();
    app_data = *FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, true);
    logs = *FileManager::get_directory_sys_path(DirectoryType::SYNC_LOGS_DIRECTORY, true);
  }
  void TearDown() override {
    // Closes the databases opened below this test's home while the home and its settings are still
    // in place.
    test_support::close_all_db_families();
    LoopbackServiceTest::TearDown();
  }

  // The recorder is shared with the oracle: the oracle asks it, the test reads from it. Call this
  // after SetUp, which resets the oracle, and before the first dialog.
  std::shared_ptr<DialogRecorder> answer_dialogs_with(bool answer) {
    auto recorder = std::make_shared<DialogRecorder>(answer);
    SyncOracle::get_shared_instance().register_answerer(recorder);
    return recorder;
  }

  // Writes only the two preferences that say who the user is. No session is opened, as the logs
  // are sent under the service account's sign-in and not the user's.
  void sign_in_as(const std::string& login, const std::string& user_id) {
    set_preference(PreferenceKey::LOGIN_NAME, PreferenceValue(login));
    set_preference(PreferenceKey::USER_ID, PreferenceValue(user_id));
  }

  // What a user's data folder holds: logs, a database in use, the credentials and a browser profile.
  void fill_the_data_folder() {
    write_file(fs::path(logs) / "Quarn Sync-4.0.8127.log", "the log of today\n");
    write_file(fs::path(logs) / "Quarn Sync-4.0.8127.2024-05-31.log", "the log of yesterday\n");
    write_file(fs::path(app_data) / "sync_root_folder.txt", "/home/alice/Quarn Sync");
    write_file(fs::path(app_data) / "credentials.enc", "encrypted refresh token");
    // The key lies in the configuration folder, outside the data folder; the test of the archive
    // makes sure that it is not picked up from there either.
    write_file(home / "config" / "quarn-sync" / "credentials.key", "the key of the credentials");
    write_file(fs::path(app_data) / "webview2" / "Cookies", "session cookie");
    // The sign-in browser's own logs and text files look like the program's: only the folder's
    // exclusion keeps them out.
    write_file(fs::path(app_data) / "webview2" / "storage" / "Local Storage" / "leveldb" / "000003.log", "page data");
    write_file(fs::path(app_data) / "webview2" / "storage" / "Session Storage" / "LOG.txt", "session data");
    // Stands for a download in the update folder, which must stay out of the archive.
    write_file(fs::path(app_data) / "autoupdate" / "installer.bin", std::string(1000, 'x'));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((fs::path(app_data) / "monitor_state.db").c_str(), &db), SQLITE_OK);
    // In WAL mode a committed row stays in the file ending in "-wal" until a checkpoint or the
    // last close. Copying monitor_state.db alone would therefore give a database without this row.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES('kept');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    open_database = db;  // left open, in WAL mode: the copy must still hold the row
  }

  // The service account that the settings' key signs in, and a client of its files.
  std::string service_account_token() {
    // Reads the account from the settings that the service hands out, so the helper follows the
    // same subject as the program. The tokens are issued directly, without the JWT sign-in under
    // test.
    const auto sub = service->application_settings()["client_settings_v1"]["default"]["jwt_assertion"]["sub"];
    const std::string login = "AutomationUser_" + sub.get<std::string>() + "@quarn.local";
    return service->issue_tokens(login).access_token;
  }
  nlohmann::json support_folder_items() {
    // Reads the folder over HTTPS as the service account, independently of the program's own
    // client, so the result shows what really reached the service.
    test_support::HttpsClient client(service->ca_certificate_pem());
    client.set_bearer(service_account_token());
    return client.request("GET", api("folders/0/items?fields=name,size")).json()["entries"];
  }
  std::string download(const std::string& file_id) {
    test_support::HttpsClient client(service->ca_certificate_pem());
    client.set_bearer(service_account_token());
    return client.request("GET", api("files/" + file_id + "/content")).body;
  }

  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    // Adds 1 for each request whose path is exactly `path`; a longer path that merely begins with
    // it is not counted.
    for (const auto& request : service->requests()) n += request.path == path;
    return n;
  }

  fs::path home;
  std::string app_data, logs;
  sqlite3* open_database = nullptr;
  // Members are destroyed in reverse order, so the overrides go before the variables. Both outlast
  // TearDown, which still needs the test's paths.
  std::vector<std::unique_ptr<ScopedEnvironmentVariable>> environment;
  std::vector<std::unique_ptr<ScopedConfigurationOverride>> overrides;

  // Runs after TearDown, so the database stays in use throughout the test. In tests that never
  // filled the folder the pointer is null, on which sqlite3_close does nothing.
  ~DiagnosticReporterTest() override { sqlite3_close(open_database); }
};

TEST_F(DiagnosticReporterTest, SendLogsUploadsTheArchiveAndItsDescriptionIntoTheSupportFolder) {
  fill_the_data_folder();
  sign_in_as("  Alice@Example.com ", "42");
  auto dialogs = answer_dialogs_with(true);
  PlaceholderSyncAppDelegate delegate;
  auto question_prefs = std::make_shared<QuestionPrefs>(PreferencesManager::get_shared_instance());
  SyncApp app(SyncOracle::get_shared_instance(), question_prefs, delegate, SyncAppParts{});

  app.send_logs();
  // The question and the message of success. The second one marks the end of the sending, so the
  // support folder is read only after it.
  ASSERT_TRUE(dialogs->wait_for(2));
  const auto shown = dialogs->shown();
  EXPECT_EQ(shown[0].title, "Do you want to send your logs to Quarn User Services?");
  EXPECT_NE(shown[0].description.find(Configuration::get_shared_instance().get_string("contact.url.open_support_case")),
            std::string::npos);
  EXPECT_EQ(shown[1].title, "Your logs were successfully sent to Quarn");

  // "U-" + sha256("alice@example.com-42") + "_" + time, the archive and its description.
  const std::string hashed = "ee284db7bfa85e7fa8e50838f8b1e9e00433ede6107b45f9ddb96a5bb6064802";
  const nlohmann::json items = support_folder_items();
  ASSERT_EQ(items.size(), 2u) << items.dump();
  nlohmann::json archive, description;
  // The order of the listing is not relied on: the ending ".json.txt" tells the description from
  // the archive.
  for (const auto& item : items) {
    const std::string name = item["name"];
    ASSERT_TRUE(name.starts_with("U-" + hashed + "_")) << name;
    (name.ends_with(".json.txt") ? description : archive) = item;
  }
  ASSERT_TRUE(archive["name"].get<std::string>().ends_with(".zip"));
  // The time begins after "U-", the 64 digits of the hash and "_", at position 2 + 64 + 1 = 67,
  // and is 22 characters long. The description must carry the same time, which ties the two files
  // together.
  const std::string time = archive["name"].get<std::string>().substr(2 + hashed.size() + 1, 22);
  EXPECT_EQ(description["name"], "U-" + hashed + "_" + time + ".json.txt");
  // The confirmation code the user is shown is the local (unhashed) name.
  EXPECT_NE(shown[1].description.find("U-alice@example.com-42_" + time + "."), std::string::npos) << shown[1].description;

  const nlohmann::json told = nlohmann::json::parse(download(description["id"]));
  // The description holds the login and id in clear, while the file names carry only their hash.
  EXPECT_EQ(told["user"], (nlohmann::json{{"type", "user"}, {"id", "42"}, {"login", "alice@example.com"}}));
  EXPECT_EQ(told["client_log_metadata"]["login_email"], "alice@example.com");
  EXPECT_EQ(told["client_log_metadata"]["log_file_name"], archive["name"]);
  // The service gives the archive its id on upload, so the archive has to be sent before the
  // description can be written.
  EXPECT_EQ(told["file"]["id"], archive["id"]);
  EXPECT_EQ(told["file"]["parent"]["id"], "0");
  EXPECT_TRUE(told["file"].contains("path_collection"));

  // What went: the logs, the text files and a whole copy of the database in use; never the
  // credentials, their key, the browser profile or the downloads.
  const fs::path zip = dir.path() / "received.zip";
  write_file(zip, download(archive["id"]));
  const fs::path unpacked = dir.path() / "unpacked";
  extract_folder(zip.string(), unpacked.string());
  const std::set<std::string> entries = files_below(unpacked);
  // The entries sit below a folder named like the data folder, so this name is the first part of
  // each expected path.
  const std::string data_name = fs::path(app_data).filename().string();
  // sync.db (the preferences) and the metrics database are held open, exclusively, by this process.
  for (const std::string wanted : {"/Logs/Quarn Sync-4.0.8127.log", "/Logs/Quarn Sync-4.0.8127.2024-05-31.log",
                                   "/sync_root_folder.txt", "/monitor_state.db", "/sync.db", "/Logs/Cache/metrics.db"}) {
    EXPECT_TRUE(entries.count(data_name + wanted)) << wanted;
  }
  for (const auto& entry : entries) {
    // One search covers both credentials.enc and credentials.key.
    EXPECT_EQ(entry.find("credentials"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("webview2"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("autoupdate"), std::string::npos) << entry;
    // Side files would mean that a live database was copied file by file instead of as one
    // consistent whole.
    EXPECT_FALSE(entry.ends_with("-wal") || entry.ends_with("-shm")) << entry;
  }
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open((unpacked / data_name / "monitor_state.db").c_str(), &copy), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT x FROM t", -1, &statement, nullptr), SQLITE_OK);
  // The row is read from the unpacked copy while the original is still open, so it cannot have
  // come from a checkpoint at closing.
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "kept");
  sqlite3_finalize(statement);
  sqlite3_close(copy);

  // Nothing is left behind in the temporary folder; the log folder was archived once.
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
  EXPECT_EQ(entries.count(data_name + "/Logs/Quarn Sync-4.0.8127.log"), 1u);
}

TEST_F(DiagnosticReporterTest, AnUnreachableServiceLeavesThePrivateArchiveOnTheDesktop) {
  fill_the_data_folder();
  auto dialogs = answer_dialogs_with(true);
  service->go_offline();

  // No waiting is needed here, unlike after send_logs: both dialogs are over when the call
  // returns.
  DiagnosticReporter().report_crash("Disk on fire", "the details stay hidden");

  const auto shown = dialogs->shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "Quarn Sync quit unexpectedly");
  // The comparison is for the whole text, so it also shows that the second argument, the details,
  // is not displayed.
  EXPECT_EQ(shown[0].description, "Reason: Disk on fire\n\nWould you like to send logs to Quarn?");
  EXPECT_EQ(shown[1].title, "Your logs could not be sent to Quarn");
  // Nobody signed in: "None-None" names the archive.
  const std::set<std::string> desktop = files_below(home / "Desktop");
  // Only the archive is saved; there is no description beside it.
  ASSERT_EQ(desktop.size(), 1u);
  const std::string name = *desktop.begin();
  EXPECT_TRUE(name.starts_with("U-None-None_") && name.ends_with(".zip")) << name;
  // The dialog names the archive without its last four characters, ".zip".
  EXPECT_EQ(shown[1].description, "Your logs were saved to your desktop as " + name.substr(0, name.size() - 4) +
                                      ".\nFollow up with your User Services representative for next steps.");
  struct stat status {};
  ASSERT_EQ(::stat((home / "Desktop" / name).c_str(), &status), 0);
  // The mask leaves the permission bits; 0600 lets only the owner read and write the logs.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(is_valid_zip_file((home / "Desktop" / name).string()));
  EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

TEST_F(DiagnosticReporterTest, ACrashReportAnsweredNoSendsNothing) {
  auto dialogs = answer_dialogs_with(false);
  DiagnosticReporter().report_crash("boom", "");
  // Only the question was shown: after a "no" there is neither a message of success nor one of
  // failure.
  EXPECT_EQ(dialogs->shown().size(), 1u);
  EXPECT_EQ(requests_to("/oauth2/token"), 0u);
  EXPECT_FALSE(fs::exists(home / "Desktop"));
}

TEST_F(DiagnosticReporterTest, ASubjectTypeOtherThanEnterpriseOrUserFailsTheUpload) {
  // The settings are replaced under the program's own API key, the one its lookup uses.
  service->set_client_settings(Configuration::get_shared_instance().get_string("api.key"),
                               {{"jwt_assertion", {{"quarn_sub_type", "robot"}, {"sub", "1"}}}});
  // The file exists, so the failure below can come only from the subject type and not from a
  // missing archive.
  write_file(dir.path() / "a.zip", "zip");
  const ClientLogMetadata metadata("alice@example.com", "1", "zip");
  EXPECT_FALSE(DiagnosticReporter().upload_file_to_logs_folder((dir.path() / "a.zip").string(), metadata, false));
  // The refusal must come before anything is sent, and not as an answer to an upload.
  EXPECT_EQ(requests_to("/api/2.0/files/content"), 0u);
}

TEST_F(DiagnosticReporterTest, AUserSubjectSignsInAsThatUser) {
  const std::string alice = std::to_string(service->user_id("alice@example.com"));
  service->set_client_settings(Configuration::get_shared_instance().get_string("api.key"),
                               {{"jwt_assertion", {{"quarn_sub_type", "user"}, {"sub", alice}}}});
  write_file(dir.path() / "a.zip", "zip bytes");
  // Without login and id the names say "None-None". The metadata only describes the user; who
  // signs in is decided by the settings alone.
  const ClientLogMetadata metadata(std::nullopt, std::nullopt, "zip");
  const auto results = DiagnosticReporter().upload_file_to_logs_folder((dir.path() / "a.zip").string(), metadata);
  ASSERT_TRUE(results);
  EXPECT_EQ(results->logs_upload_result.response_object()["name"], "U-None-None_" + metadata.current_time() + ".zip");
  // The archive lies among alice's own files, which proves whose session carried the upload.
  EXPECT_TRUE(service->find(service->user_id("alice@example.com"), metadata.log_file_name()).has_value());
}

// The uploader on its own, over a session of alice's.
class ClientLogUploaderTest : public test_support::LoopbackServiceTest {
 protected:
  quarnsdk::Folder alices_root() {
    // Sets the addresses before the client is made, so that its requests go to the loopback
    // service.
    quarnsdk::set_client_config({.api_url = service->api_url(),
                                 .upload_url = service->upload_url(),
                                 .oauth2_url = service->base_url() + "oauth2/",
                                 .user_agent = "Quarn Sync/4.0;Linux/6;x86_64/64bit"});
    // The access token is handed over ready-made, so these tests need neither the settings lookup
    // nor the JWT sign-in.
    auto oauth = std::make_shared<quarnsdk::OAuth2>(quarnsdk::OAuth2::Options{
        .client_id = local_service::kDefaultClientId,
        .client_secret = local_service::kDefaultClientSecret,
        .access_token = token,
        .network = std::make_shared<NetworkController>(std::make_shared<QuarnSession>(session_options()))});
    // Kept in the fixture so that the client lives as long as the folder that a test works with.
    client = std::make_shared<quarnsdk::Client>(oauth);
    return client->folder("0");
  }
  std::shared_ptr<quarnsdk::Client> client;
};

TEST_F(ClientLogUploaderTest, AFailedDescriptionStillGivesTheUploadedArchive) {
  quarnsdk::Folder folder = alices_root();
  const ClientLogMetadata metadata("alice@example.com", "7", "zip");
  // A file of the description's name is there already: its upload is refused.
  service->upload_file(service->user_id("alice@example.com"), 0, metadata.json_file_name(), "taken");

  ClientLogUploader uploader(folder, metadata, std::make_shared<MemoryReadStream>("archive bytes"), std::nullopt);
  const ClientLogUploadResults results = uploader();
  // The archive goes first and its result is kept: losing the description must not make the whole
  // upload count as failed.
  EXPECT_EQ(results.logs_upload_result.response_object()["name"], metadata.log_file_name());
  // The failed description comes back as a value in the result, whereas a failed archive is
  // thrown, as the next test shows.
  ASSERT_TRUE(std::holds_alternative<UploadError>(results.metadata_upload_result));
  EXPECT_TRUE(std::get<UploadError>(results.metadata_upload_result).cause());
}

TEST_F(ClientLogUploaderTest, ExactlyOneSourceAndAnUnreadableFileIsAnUploadError) {
  quarnsdk::Folder folder = alices_root();
  const ClientLogMetadata metadata("alice@example.com", "7", "zip");
  // Neither a stream nor a path, then both at once: the constructor refuses each before anything
  // can be sent.
  EXPECT_THROW(ClientLogUploader(folder, metadata, nullptr, std::nullopt), TypeError);
  EXPECT_THROW(ClientLogUploader(folder, metadata, std::make_shared<MemoryReadStream>("x"), "/tmp/x"), TypeError);

  // A path alone is accepted even if no such file exists; the file is opened only when the
  // uploader is called, and the failure then appears as an UploadError.
  ClientLogUploader missing(folder, metadata, nullptr, (dir.path() / "missing.zip").string());
  EXPECT_THROW(missing(), UploadError);
  ClientLogUploader described(folder, metadata, std::make_shared<MemoryReadStream>("x"), std::nullopt);
  // The uploader itself is valid here; what is refused is the argument, a JSON array, and it is a
  // TypeError rather than a failed upload.
  EXPECT_THROW(described.upload_log_metadata_json_file(nlohmann::json::array()), TypeError);
}

}  // namespace
}  // namespace quarn
