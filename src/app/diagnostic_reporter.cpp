/*
 * Gathers logs, database copies and system facts into a zip, uploads it to a Quarn folder and
 * tells the user the result. The crash path runs send_logs() on the calling thread without
 * backoff; the prompted path runs it on a worker thread with backoff. send_logs() logs the system
 * facts, has the archive built in a private temporary folder and then tries the upload. When the
 * upload gives no result, the archive is moved to the desktop instead. What goes into the archive
 * is decided by selection functions applied to paths relative to the walked folder.
 */
#include "app/diagnostic_reporter.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "conf/environment.h"
#include "db_model/db.h"
#include "db_model/db_model.h"
#include "desktop_utils/errors.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "oracle/oracle.h"
#include "oracle_messages/user_message.h"
#include "os/encrypted_credential_file.h"
#include "os/file_tree.h"
#include "os/os_error.h"
#include "platform/file_manager/file_manager.h"
#include "quarnsdk/client.h"
#include "quarnsdk/exception.h"
#include "quarnsdk/session.h"
#include "quarnsdk_internal/sdk_adapters.h"
#include "sync/core/sync_thread.h"
#include "sync/preferences_manager.h"
#include "table_schemas/aggregated_metric.h"
#include "table_schemas/item_status.h"
#include "table_schemas/local_state.h"
#include "table_schemas/quarn_monitor_state.h"
#include "util/app_metric_sink.h"
#include "util/localization_utils.h"
#include "util/network/backoff_budget.h"
#include "util/network/http_errors.h"
#include "util/win/win_file_utils.h"
#include "util/win/win_registry_utils.h"
#include "util/zip_utils.h"

namespace quarn {
namespace {

constexpr std::string_view kModule = "app.diagnostic_reporter";
constexpr std::string_view kLogUploaderThreadName = "LogUploader";

const Configuration& config() { return Configuration::get_shared_instance(); }

std::string app_name() { return config().get_string("client.app_name"); }

void record_metric(std::string_view metric_type) {
  record_app_metric(AppMetric{.metric_type = std::string(metric_type), .module = std::string(kModule)});
}

// ---- Dialogs ----------------------------------------------------------------------------------

UserMessagePrototype dialog_prototype(std::string id, std::vector<UserMessageResponse> responses,
                                      std::size_t default_response) {
  // The title and description are bare placeholders, filled with the two texts that put_to_user()
  // passes along. `default_response` is an index into `responses`: 1 picks "No" or "Cancel" in the
  // two-button dialogs, 0 the lone "OK".
  UserMessagePrototype prototype;
  prototype.user_message_id = std::move(id);
  prototype.title = "{0}";
  prototype.description = "{1}";
  prototype.responses = std::move(responses);
  prototype.default_response = default_response;
  return prototype;
}

const UserMessagePrototype& crash_prototype() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid; the language makes this initialization happen once even when threads race.
  static const UserMessagePrototype prototype =
      dialog_prototype("DIAGNOSTIC_REPORTER_CRASH", {{"Yes", true}, {"No", false}}, 1);
  return prototype;
}

const UserMessagePrototype& send_logs_prototype() {
  static const UserMessagePrototype prototype =
      dialog_prototype("DIAGNOSTIC_REPORTER_SEND_LOGS", {{"OK", true}, {"Cancel", false}}, 1);
  return prototype;
}

const UserMessagePrototype& informational_prototype() {
  static const UserMessagePrototype prototype =
      dialog_prototype("DIAGNOSTIC_REPORTER_INFORMATION", {{"OK", true}}, 0);
  return prototype;
}

AnswerPtr put_to_user(const UserMessagePrototype& prototype, const std::string& title, const std::string& message) {
  // Returns the pending answer at once. ask_user() waits on it, while the upload thread lets it
  // go.
  return SyncOracle::get_shared_instance().ask(std::make_shared<const UserMessage>(prototype, title, message));
}

// Whether the user closed the dialog with its default button (Yes, OK).
bool ask_user(const UserMessagePrototype& prototype, const std::string& title, const std::string& message) {
  // The comparison is with the value attached to the chosen response, not its label: "Yes" and
  // "OK" carry true, "No" and "Cancel" carry false.
  return put_to_user(prototype, title, message)->result() == QuestionResult(true);
}

// A text translated as a whole, then filled in.
template <typename... Args>
std::string translated(std::string_view text, const Args&... args) {
  // The lookup uses the text with its placeholders, such as "{} quit unexpectedly", so one
  // translation serves whatever name is filled in. The format is known at run time only, hence
  // vformat; a translation with broken placeholders throws here.
  return fmt::vformat(L(text), fmt::make_format_args(args...));
}

// ---- The archive -------------------------------------------------------------------------------

bool has_suffix(std::string_view name, std::string_view suffix) {
  // The length test guards the subtraction: for "a" and ".db", 1 - 3 would wrap around to a huge
  // offset. The comparison is case-sensitive.
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// "logs/a.txt" gives "a.txt"; a path without a slash is returned whole.
std::string_view last_component(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

// SQLite's files: the databases are archived as copies, their journals never.
bool is_database_file(std::string_view name) {
  for (std::string_view suffix : {".db", ".db-wal", ".db-shm", ".db-journal", ".sqlite", ".sqlite-wal", ".sqlite-shm"})
    if (has_suffix(name, suffix)) return true;
  return false;
}

// Narrower than is_database_file(): "x.db" passes both, while "x.db-wal" passes just the other one
// and so is neither staged nor archived.
bool is_database(std::string_view name) { return has_suffix(name, ".db") || has_suffix(name, ".sqlite"); }

// What never leaves the machine, wherever it lies.
bool is_secret(std::string_view name) {
  return name == os::EncryptedFileCredentialStore::FILE_NAME || name == os::EncryptedFileCredentialStore::KEY_FILE_NAME;
}

// `path` relative to `folder` when it lies inside it ("" for the folder itself).
std::optional<std::string> relative_inside(const std::string& path, const std::string& folder) {
  // The comparison is textual, so symbolic links are not resolved. With the folder "/d/app",
  // "/d/app/logs" gives "logs", while "/d/other" gives "../other" and thus no result.
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path f = std::filesystem::path(folder).lexically_normal();
  const std::filesystem::path relative = p.lexically_relative(f);
  // An empty result means that no relative path can be formed, for example between an absolute and
  // a relative path.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  std::string text = relative.generic_string();
  if (text == ".") text.clear();
  return text;
}

bool is_at_or_below(const std::string& relative_path, const std::string& folder) {
  // The added slash keeps "logs2/a" from counting as below "logs". An empty folder matches
  // nothing, so a logs folder equal to the data folder does not open the whole data folder to the
  // wider logs rule.
  return !folder.empty() && (relative_path == folder || relative_path.starts_with(folder + "/"));
}

// The allow-list of the application-data folder, by path below it.
struct AppDataSelection {
  std::optional<std::string> logs;     // the logs folder below the data folder
  std::vector<std::string> excluded;   // folders never walked (the browser profile, downloads)

  // The order of the tests matters. Excluded folders are refused before folders in general are let
  // through, so a walk does not enter them; secrets and database files are refused before the logs
  // rule could accept them. Outside the logs folder "x/notes.txt" is taken and "x/data.json" is
  // not.
  bool operator()(const std::string& relative_path, bool is_folder) const {
    for (const auto& folder : excluded)
      if (is_at_or_below(relative_path, folder)) return false;
    if (is_folder) return true;
    const std::string_view name = last_component(relative_path);
    if (is_secret(name) || is_database_file(name)) return false;
    if (logs && is_at_or_below(relative_path, *logs)) return true;
    return has_suffix(name, ".txt") || has_suffix(name, ".log") || name == "last_migration_version";
  }
};

// The allow-list of a logs folder: its files, but no database (copied instead) and no secret.
bool logs_selection(const std::string& relative_path, bool is_folder) {
  if (is_folder) return true;
  const std::string_view name = last_component(relative_path);
  return !is_secret(name) && !is_database_file(name);
}

// A private temporary folder, removed with this object.
class PrivateTemporaryFolder {
 public:
  PrivateTemporaryFolder() {
    // mkdtemp writes the chosen name over the X characters, so it needs a modifiable string, which
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-sync-diagnostics-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) os::raise_last_os_error("mkdtemp", pattern);
    path_ = pattern;  // mkdtemp makes it 0700
  }
  // Takes over a folder made by another instance.
  explicit PrivateTemporaryFolder(std::string adopted) : path_(std::move(adopted)) {}
  ~PrivateTemporaryFolder() {
    // An empty path means that release() gave the folder away, so there is nothing to remove.
    if (path_.empty()) return;
    try {
      os::remove_tree(path_, [](const std::string& sys_path, int error_number) {
        QLOG_WARNING("Could not remove {}: {}", sys_path, std::strerror(error_number));
      });
    } catch (...) {
    }
  }
  // Two copies would both remove the folder, the first while the other still relies on it.
  PrivateTemporaryFolder(const PrivateTemporaryFolder&) = delete;
  PrivateTemporaryFolder& operator=(const PrivateTemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  // The folder stays: its owner takes it over.
  std::string release() { return std::exchange(path_, std::string()); }

 private:
  // Emptied by release(); the destructor takes that as the sign of a new owner.
  std::string path_;
};

// The program's own connection to the database at `path`, when one of its families holds it open:
// the program opens its databases with an exclusive lock, so no other connection could read them.
std::shared_ptr<DB> program_connection(const std::string& path) {
  for (DBModelFamily* family : {&DBModel::family(), &ItemStatusDBModel::family(), &QuarnMonitorStateDBModel::family(),
                                &LocalStateDBModel::family(), &AggregatedMetricFamily::family()}) {
    // Holding the shared pointer keeps the DB object alive while the caller copies from it.
    std::shared_ptr<DB> db = family->db_if_open();
    std::error_code error;
    // Compares the files themselves rather than their spelling, so another path to the same file
    // matches too. With an error code, a file that cannot be examined counts as no match instead
    // of throwing.
    if (db && std::filesystem::equivalent(db->sys_path(), path, error)) return db;
  }
  return nullptr;
}

// A consistent copy of a database: through the program's connection when it has the file open
// (VACUUM INTO, under the connection's lock), else through a connection of its own (SQLite's online
// backup). False when it cannot be read.
bool copy_database(const std::string& source, const std::string& destination) {
  if (std::shared_ptr<DB> db = program_connection(source)) {
    try {
      // VACUUM INTO refuses a destination that already has content, so the copy must go to a fresh
      // path, as it does in the new staging folder. On failure no second connection is tried,
      // because the program's lock would shut it out.
      db->query("VACUUM INTO ?", DBParams{DBValue(destination)});
      return true;
    } catch (const std::exception& error) {
      QLOG_WARNING("Could not copy the database {}: {}", source, error.what());
      return false;
    }
  }
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  bool copied = false;
  std::string failure;
  // Opened for writing (never created) so that a database in WAL mode can be read with its log; the
  // backup only reads it.
  int opened = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (opened != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, and it has to be closed
    // before the pointer is used again. The second try covers a database that this user may read
    // but not write.
    sqlite3_close(from);
    from = nullptr;
    opened = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  }
  if (opened == SQLITE_OK &&
      sqlite3_open_v2(destination.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(from, 2000);
    // A null result means that the backup could not begin; SQLite leaves the reason on the
    // destination connection, which is why the message below asks `to` before `from`.
    if (sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main")) {
      // A writer of the source holds the copy back for a moment: tried again for up to 2 s.
      int step = SQLITE_BUSY;
      // The first attempt is immediate and the other 39 each sleep 50 ms before them, 1950 ms in
      // all, besides what the busy timeout waits. A result other than busy or locked ends the
      // loop.
      for (int attempt = 0; attempt < 40 && (step == SQLITE_BUSY || step == SQLITE_LOCKED); ++attempt) {
        if (attempt > 0) sqlite3_sleep(50);
        // -1 asks for all remaining pages in one step, so success shows as SQLITE_DONE.
        step = sqlite3_backup_step(backup, -1);
      }
      // Called whatever the last step returned, since it frees the backup. It can report SQLITE_OK
      // after a step that stayed busy, so the copy counts as made only if the last step was
      // SQLITE_DONE as well.
      const int finished = sqlite3_backup_finish(backup);
      copied = finished == SQLITE_OK && step == SQLITE_DONE;
      if (!copied) failure = sqlite3_errstr(step == SQLITE_DONE ? finished : step);
    }
  }
  if (!copied && failure.empty()) failure = to ? sqlite3_errmsg(to) : from ? sqlite3_errmsg(from) : "not opened";
  if (!copied) QLOG_WARNING("Could not copy the database {}: {}", source, failure);
  // Closing a null connection does nothing, so the paths on which one was not opened need no test.
  sqlite3_close(from);
  sqlite3_close(to);
  return copied;
}

// Copies the databases of `folder` (allowed by `select`) below `staging`/`prefix`.
void stage_databases(const std::string& folder, const std::string& prefix, const std::string& staging,
                     const std::function<bool(const std::string&, bool)>& select) {
  std::error_code error;
  auto it = std::filesystem::recursive_directory_iterator(folder, std::filesystem::directory_options::skip_permission_denied,
                                                          error);
  // The walk uses error codes: a failing increment ends it quietly, and the databases found up to
  // then stay staged.
  for (; !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const auto relative = relative_inside(it->path().string(), folder);
    if (!relative) continue;
    // A link to a folder does not count as a folder, and the test for files below refuses links
    // too, so a link cannot lead the copying out of `folder`.
    const bool is_folder = it->is_directory(error) && !it->is_symlink(error);
    if (is_folder) {
      // Must happen before the iterator advances, because this is what keeps it from descending
      // into the refused folder.
      if (!select(*relative, true)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(error) || it->is_symlink(error) || !is_database(it->path().filename().string())) continue;
    // Passes true although this is a file: as a file, a database would be refused by its name in
    // both selections. The folder form tests just whether the path lies in an excluded folder.
    if (!select(*relative, true)) continue;  // inside a folder left out
    // Mirrors the original layout: for the prefix "App", the file a/b.db is copied to
    // staging/App/a/b.db.
    const std::filesystem::path copy = std::filesystem::path(staging) / prefix / *relative;
    std::filesystem::create_directories(copy.parent_path(), error);
    // The result is not used: a database that cannot be copied is logged by copy_database() and
    // the walk goes on.
    if (!error) copy_database(it->path().string(), copy.string());
    error.clear();
  }
}

// Moves the file into the folder under its own name, or "<stem> (n)<extension>" when that is
// taken; never replaces a file. Across file systems it is copied and then removed.
std::string move_without_replacing(const std::string& file_sys_path, const std::string& folder) {
  const std::filesystem::path source(file_sys_path);
  const std::string stem = source.stem().string();
  const std::string extension = source.extension().string();
  // For "x.zip" the names tried are "x.zip", "x (2).zip", "x (3).zip" and so on up to "x
  // (999).zip".
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? source.filename().string() : fmt::format("{} ({}){}", stem, n, extension);
    const std::string destination = os::join_path(folder, name);
    try {
      // The check for an existing file is part of the rename itself, so a file that appears at the
      // last moment is not overwritten either.
      os::rename_no_replace(file_sys_path, destination);
      return destination;
    } catch (const os::OSError& error) {
      // A taken name leads to the next number and a different file system to the copy below; other
      // errors go to the caller with the source still in place.
      if (error.error_number() == EEXIST) continue;
      if (error.error_number() != EXDEV) throw;
    }
    // Another file system: a copy made beside the destination, then put in place.
    const std::string partial = destination + ".partial";
    std::error_code exists;
    // Spares copying an archive towards a name already in use. It is just an early test: the
    // rename below decides.
    if (std::filesystem::exists(destination, exists) || std::filesystem::exists(partial, exists)) continue;
    std::filesystem::copy_file(file_sys_path, partial);
    try {
      // Both names lie in the same folder, so this rename stays within one file system and the
      // destination appears complete or not at all.
      os::rename_no_replace(partial, destination);
    } catch (const os::OSError& error) {
      // The partial copy is removed on either outcome, before the next name is tried or the error
      // passed on.
      std::filesystem::remove(partial);
      if (error.error_number() == EEXIST) continue;
      throw;
    }
    // The source goes last, so a failure at an earlier step still leaves the complete original.
    std::filesystem::remove(file_sys_path);
    return destination;
  }
  throw os::OSError(EEXIST, "Too many archives of the same name on the desktop", folder);
}

// A preference without a text becomes an empty string, so the archive's metadata can be made when
// no user is known.
std::string preference_text(PreferenceKey key) { return get_preference(key).text().value_or(""); }

}  // namespace

// -------------------------------------------------------------------------------------------------
// Reports

void BaseDiagnosticReporter::report_system_issue(const std::string& title, const std::string& message) {
  // With "OK" as the one response there is nothing to decide, so the answer is dropped, but the
  // call still waits for the dialog.
  ask_user(informational_prototype(), title, message);
}

void BaseDiagnosticReporter::report_crash(const std::string& crash_message, const std::string& /*crash_description*/) {
  const std::string title = translated("{} quit unexpectedly", app_name());
  const std::string message =
      translated("Reason: {}", crash_message) + "\n\n" + L("Would you like to send logs to Quarn?");
  if (!ask_user(crash_prototype(), title, message)) return;
  // Returns after the upload has succeeded or failed, so a caller that ends the process after
  // report_crash() does not cut it short.
  const Outcome outcome = send_logs(/*use_backoff=*/false);
  ask_user(informational_prototype(), outcome.title, outcome.message);
}

void BaseDiagnosticReporter::prompt_user_to_do_async_send_logs() {
  QLOG_INFO("Asking the user if they would like to send logs to Quarn");
  const std::string title = L("Do you want to send your logs to Quarn User Services?");
  // The first placeholder takes the support address and the second the application name; a
  // translation that swaps them needs numbered placeholders.
  const std::string message = fmt::vformat(
      L("Your logs are used by the Quarn User Services team to understand this issue. Before proceeding, please "
        "submit a case by going to:\n{}\nYour {} logs will include information about your account, including the "
        "file and folder names, but will not include the contents of any files in your account."),
      fmt::make_format_args(config().get_string("contact.url.open_support_case"), app_name()));
  if (!ask_user(send_logs_prototype(), title, message)) {
    QLOG_INFO("User elected not to send logs");
    return;
  }
  QLOG_INFO("User wants to send logs... spawning new thread...");
  SyncThread::invoke_function_on_worker_thread(
      [] {
        // The worker makes its own reporter and the lambda captures nothing, so the object that
        // asked the question may be gone before the upload ends.
        DiagnosticReporter reporter;
        const Outcome outcome = reporter.send_logs(/*use_backoff=*/true);
        // Handed to the user without waiting, as the alert center does.
        put_to_user(informational_prototype(), outcome.title, outcome.message);
      },
      std::string(kLogUploaderThreadName), /*is_daemon=*/true);
}

BaseDiagnosticReporter::Outcome BaseDiagnosticReporter::send_logs(bool use_backoff) {
  QLOG_INFO("Attempting to send logs to Quarn");
  // Has to run before the archive is made, since its findings travel in the log files that are
  // packed.
  log_diagnostic_info();
  // One metadata object serves the archive's file name, the upload and the confirmation code shown
  // to the user, which keeps the three in agreement.
  const ClientLogMetadata metadata(preference_text(PreferenceKey::LOGIN_NAME), preference_text(PreferenceKey::USER_ID),
                                   "zip");
  const std::string archive_sys_path = archive_diagnostic_info(metadata);
  // The private folder of the archive goes whatever happens next.
  PrivateTemporaryFolder folder_owner(std::filesystem::path(archive_sys_path).parent_path().string());
  // The std::exception failures of the upload arrive as an empty result, not as an exception, and
  // lead to the desktop branch below.
  const std::optional<ClientLogUploadResults> results = upload_file_to_logs_folder(archive_sys_path, metadata, use_backoff);
  const std::string name = metadata.file_name_unhashed_without_extension();
  Outcome outcome;
  if (results) {
    QLOG_INFO("Logs were sent successfully");
    outcome.sent = true;
    outcome.title = L("Your logs were successfully sent to Quarn");
    outcome.message = fmt::vformat(L("Your logs were sent to the Quarn User Services team with confirmation code "
                                     "{}.\nThank you for reporting the issue. To continue, restart {}."),
                                   fmt::make_format_args(name, app_name()));
    return outcome;
  }
  QLOG_INFO("Logs were not sent successfully.  They have been moved to the desktop.");
  const auto desktop = FileManager::get_directory_sys_path(DirectoryType::USER_DESKTOP_DIRECTORY, /*should_create=*/true);
  // Moves the archive out before folder_owner removes its folder at return. The stored path can
  // end in " (2).zip" when the plain name was taken, so use it rather than rebuilding the path
  // from the metadata.
  outcome.archive_sys_path = move_without_replacing(archive_sys_path, *desktop);
  outcome.title = L("Your logs could not be sent to Quarn");
  outcome.message = fmt::vformat(L("Your logs were saved to your desktop as {}.\nFollow up with your User Services "
                                   "representative for next steps."),
                                 fmt::make_format_args(name));
  return outcome;
}

// -------------------------------------------------------------------------------------------------
// Archiving

std::string BaseDiagnosticReporter::archive_diagnostic_info(const ClientLogMetadata& metadata) {
  const std::string app_data = *FileManager::get_directory_sys_path(DirectoryType::SYNC_APP_DATA_DIRECTORY, true);
  const std::string logs = *FileManager::get_directory_sys_path(DirectoryType::SYNC_LOGS_DIRECTORY, true);
  // Decides how often folders are walked. With logs inside the data folder one walk covers both;
  // otherwise the logs get a walk of their own.
  const auto logs_in_app_data = relative_inside(logs, app_data);
  const auto app_data_in_logs = relative_inside(app_data, logs);

  AppDataSelection app_data_selection;
  // Left without a value when the logs lie elsewhere; then no part of the data folder gets the
  // wider logs rule.
  app_data_selection.logs = logs_in_app_data;
  for (std::string_view type : {DirectoryType::SYNC_WEBVIEW2_DATA_DIRECTORY, DirectoryType::AUTO_UPDATER_DIRECTORY}) {
    // Passing false asks for the path without having the folder created just to leave it out.
    if (auto folder = FileManager::get_directory_sys_path(type, false)) {
      // Only a folder strictly inside the data folder needs excluding; one that lies elsewhere is
      // not reached by the walk.
      if (auto relative = relative_inside(*folder, app_data); relative && !relative->empty()) {
        app_data_selection.excluded.push_back(*relative);
      }
    }
  }

  // This list feeds the log line alone. The archive calls below repeat the same conditions, so a
  // new source has to be added in both places.
  std::vector<std::string> items = {app_data};
  if (!logs_in_app_data) items.push_back(logs);
  if (app_data_in_logs) QLOG_WARNING("sending app data twice because it is under logs");
  const std::vector<std::string> platform_items = platform_archive_items();
  items.insert(items.end(), platform_items.begin(), platform_items.end());

  // Until release() near the end, an exception here removes the folder with the unfinished archive
  // and the database copies.
  PrivateTemporaryFolder folder;
  const std::string archive_sys_path = os::join_path(folder.path(), metadata.file_name_unhashed_with_extension());
  QLOG_INFO("Archiving diagnostic info from: {}", fmt::join(items, ", "));

  const std::string staging = os::join_path(folder.path(), "databases");
  const std::string app_data_name = std::filesystem::path(app_data).filename().string();
  const std::string logs_name = std::filesystem::path(logs).filename().string();
  stage_databases(app_data, app_data_name, staging, app_data_selection);
  if (!logs_in_app_data) stage_databases(logs, logs_name, staging, logs_selection);
  std::error_code error;
  // The staging folder comes into being with the first database found, so its absence means that
  // there is nothing to add.
  if (std::filesystem::exists(staging, error)) archive(staging, archive_sys_path, /*ignore_errors=*/true);

  // The selection refuses database files, so this pass does not pick up the live ones beside the
  // copies staged above.
  archive(app_data, archive_sys_path, /*ignore_errors=*/true, app_data_name, true, {.include = app_data_selection});
  if (!logs_in_app_data) archive(logs, archive_sys_path, true, logs_name, true, {.include = logs_selection});
  // These folders get the logs rule and no staging, so a database lying in them is left out
  // altogether. The last part of the path serves as the name in the archive: "/x/Logs" becomes
  // "Logs".
  for (const auto& item : platform_items) {
    archive(item, archive_sys_path, true, std::filesystem::path(item).filename().string(), true,
            {.include = logs_selection});
  }
  // The folder outlives this function, so the plain database copies are removed here; what cannot
  // be removed is ignored.
  os::remove_tree(staging, [](const std::string&, int) {});
  // The archive may later move to the desktop, outside the 0700 folder that shields it so far, so
  // its own mode has to keep other users out.
  if (::chmod(archive_sys_path.c_str(), 0600) != 0) os::raise_last_os_error("chmod", archive_sys_path);
  // Comes after the last step that can fail. From here the caller owns the folder and finds it as
  // the parent of the returned path.
  folder.release();
  return archive_sys_path;
}

// -------------------------------------------------------------------------------------------------
// Uploading

std::optional<ClientLogUploadResults> BaseDiagnosticReporter::upload_file_to_logs_folder(
    const std::string& file_sys_path, const ClientLogMetadata& client_log_metadata, bool use_backoff) {
  // These options serve the settings request and the upload session alike. The sign-in below gets
  // a reduced set with just the identifier and the timeout.
  NetworkOptions options;
  options.identifier = std::string(BackoffBudgetIdentifier::DIAGNOSTIC_REPORTER_LOGS);
  options.automatic_retry = true;
  options.timeout = config().get_double("diagnostic_reporter.log_upload_timeout");
  options.use_exponential_backoff = use_backoff;
  try {
    QLOG_INFO("Requesting the settings necessary to upload logs to Quarn.");
    // A metric is recorded before each of the three stages, so the last one recorded shows how far
    // a failed upload came.
    record_metric("LOG_UPLOAD_CLIENT_SETTINGS_REQUESTED");
    // Shared by the settings request, the sign-in and the session.
    auto network = std::make_shared<Gen4Network>();
    const nlohmann::json all_settings = get_app_settings_with_client_credential_auth(
        config().get_string("diagnostic_reporter.client_settings_client_id"),
        config().get_string("diagnostic_reporter.client_settings_client_secret"), network, options);
    QLOG_DEBUG("Got settings required in order to upload logs.");
    // The at() calls below throw when a field is missing, which ends in the last handler and
    // counts as a failed upload.
    const nlohmann::json settings = get_client_settings_v1_for_service(all_settings, config().get_string("api.key"));

    QLOG_INFO("Performing auth with Quarn in order to upload logs.");
    record_metric("LOG_UPLOAD_JWT_AUTH_REQUESTED");
    auto auth = std::make_shared<quarnsdk::JWTAuth>(quarnsdk::JWTAuthOptions{
        .client_id = config().get_string("diagnostic_reporter.log_uploader_client_id"),
        .client_secret = config().get_string("diagnostic_reporter.log_uploader_client_secret"),
        .enterprise_id = std::nullopt,
        .jwt_key_id = settings.at("jwt_key_kid").get<std::string>(),
        .rsa_private_key_data = settings.at("jwt_private_key").get<std::string>(),
        .rsa_private_key_passphrase = settings.at("jwt_private_key_passphrase").get<std::string>(),
        .network = network,
        // Its token requests are sent once each, in the same bucket and within the same time.
        .network_options = NetworkOptions{.identifier = options.identifier, .timeout = options.timeout}});
    const nlohmann::json& assertion = settings.at("jwt_assertion");
    const std::string sub_type = assertion.at("quarn_sub_type").get<std::string>();
    const nlohmann::json& sub_value = assertion.at("sub");
    // The subject may be a text or a number. dump() turns the number 123 into "123", but would put
    // quotation marks around a text, so texts are taken directly.
    const std::string sub = sub_value.is_string() ? sub_value.get<std::string>() : sub_value.dump();
    // The settings decide whether the sign-in is for an enterprise or for a user; this is why
    // enterprise_id is left empty in the options above.
    if (sub_type == "enterprise") {
      auth->authenticate_instance(sub);
    } else if (sub_type == "user") {
      auth->authenticate_user(sub);
    } else {
      // Thrown inside the try block, so an unknown kind ends as a logged failure and an empty
      // result, not as an exception for the caller.
      throw ValueError(fmt::format("Unknown quarn_sub_type in the client settings: {}", sub_type));
    }
    auto session = std::make_shared<quarnsdk::Session>(auth, network, HttpHeaders{}, options);
    quarnsdk::Client client(auth, session);
    QLOG_DEBUG("Successfully performed auth with Quarn for log upload.");

    quarnsdk::Folder folder = client.folder(config().get_string("logs.upload_folder_id"));
    record_metric("LOG_UPLOAD_FILE_UPLOAD_STARTED");
    QLOG_INFO("Uploading logs to Quarn.");
    ClientLogUploader uploader(folder, client_log_metadata, nullptr, file_sys_path);
    ClientLogUploadResults results = uploader();
    QLOG_DEBUG("Uploaded logs to Quarn.");
    return results;
  } catch (const BackoffTimeout& error) {
    QLOG_WARNING("Diagnostic reported experienced a timeout error while sending logs. Error: {}", error.what());
  } catch (const HttpTimeout& error) {
    QLOG_WARNING("Diagnostic reported experienced a timeout error while sending logs. Error: {}", error.what());
  } catch (const quarnsdk::QuarnOAuthException& error) {
    QLOG_WARNING("Diagnostic reporter could not authenticate with Quarn while sending logs. Error: {}", error.what());
  } catch (const quarnsdk::QuarnAPIException& error) {
    QLOG_WARNING("Diagnostic reporter experienced an API error while sending logs. Error: {}", error.what());
  } catch (const std::exception&) {
    // Catches the remaining standard exceptions, such as a missing settings field. Like the
    // handlers above it falls through to the empty result, on which send_logs() saves the archive
    // to the desktop.
    QLOG_OPT(log::Level::ERROR, ({.no_remote_log = true, .exc_info = true}), "Failed to send logs");
  }
  return std::nullopt;
}

// -------------------------------------------------------------------------------------------------
// The platform

void WindowsDiagnosticReporter::log_diagnostic_info() {
  const std::string vendor_key = config().get_string("windows.registry.sync_key.location");
  // Each section below has its own handler, so a missing key or folder costs that section alone
  // and the archive is still made.
  try {
    std::vector<std::string> values;
    for (const auto& value : get_registry_key_values_by_key_path(vendor_key)) {
      // Collected as "(name, data)" pairs first, so that the key gives a single log line.
      values.push_back(fmt::format("({}, {})", value.name, os::registry_data_to_string(value.data)));
    }
    QLOG_INFO("Registry Key {} has values [{}]", vendor_key, fmt::join(values, ", "));
  } catch (const std::exception& error) {
    QLOG_WARNING("Failed to get values for key {}: {}", vendor_key, error.what());
  }
  const auto log_subkeys = [](const std::string& key, RegistryRoot root) {
    try {
      QLOG_INFO("Registry Key {} has subkeys [{}]", key, fmt::join(get_registry_key_subkeys_by_key_path(key, root), ", "));
    } catch (const std::exception& error) {
      QLOG_WARNING("Failed to get subkeys for key {}: {}", key, error.what());
    }
  };
  log_subkeys(config().get_string("windows.registry.shell_icon_overlay.location"), RegistryRoot::HKEY_LOCAL_MACHINE);
  // The classes root is the machine's classes under SOFTWARE\Classes here.
  log_subkeys("SOFTWARE\\Classes\\" + config().get_string("windows.registry.shell_extension.location"),
              RegistryRoot::HKEY_LOCAL_MACHINE);
  std::optional<std::string> installation;
  try {
    // Both an exception and an empty result leave `installation` without a value; the version
    // section is then skipped and the rest still runs.
    installation = FileManager::get_directory_sys_path(DirectoryType::SYNC_INSTALLATION_DIRECTORY);
  } catch (const std::exception& error) {
    QLOG_WARNING("Failed to get file version information: no installation folder: {}", error.what());
  }
  if (installation) {
    std::error_code error;
    // Looks at the top level of the folder only. A folder that cannot be opened sets the error
    // code and gives an empty loop.
    for (const auto& entry : std::filesystem::directory_iterator(*installation, error)) {
      // Lowered because has_suffix() is case-sensitive: "Setup.EXE" has to pass as ".exe". The
      // version is read through the original path.
      const std::string name = ascii_lower(entry.path().filename().string());
      if (!has_suffix(name, ".exe") && !has_suffix(name, ".dll")) continue;
      // Handled per file, so one without readable version information does not end the listing.
      try {
        QLOG_INFO("{} is version {}", entry.path().string(), get_version_number(entry.path().string()));
      } catch (const std::exception& failure) {
        QLOG_WARNING("Failed to get file version information for {}: {}", entry.path().string(), failure.what());
      }
    }
  }
  // Windows starts the programs listed under this key when a user signs in.
  const std::string run_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  try {
    std::vector<std::string> values;
    for (const auto& value : get_registry_key_values_by_key_path(run_key)) {
      values.push_back(fmt::format("({}, {})", value.name, os::registry_data_to_string(value.data)));
    }
    QLOG_INFO("Registry Key {} has values [{}]", run_key, fmt::join(values, ", "));
  } catch (const std::exception& error) {
    QLOG_WARNING("Failed to get values for key {}: {}", run_key, error.what());
  }
}

std::vector<std::string> WindowsDiagnosticReporter::platform_archive_items() {
  // Outside Quarn Desktop there are no further folders to add to the archive.
  if (!Environment::is_quarn_desktop()) return {};
  std::optional<std::string> installation;
  try {
    installation = FileManager::get_directory_sys_path(DirectoryType::SYNC_INSTALLATION_DIRECTORY);
  } catch (const std::exception& error) {
    QLOG_DEBUG("No installation folder: {}", error.what());
  }
  if (!installation) return {};
  const std::string drive_logs = os::join_path(*installation, "Logs");
  std::error_code error;
  // A missing folder gives false through the error code, so the archive is not asked to pack a
  // path that is not there.
  if (!std::filesystem::is_directory(drive_logs, error)) return {};
  return {drive_logs};
}

// -------------------------------------------------------------------------------------------------
// DiagnosticShutdownReporter

void DiagnosticShutdownReporter::report_crash(const std::string& title, const std::string& message) {
  // The title passed here becomes the "Reason:" line of the dialog, since report_crash() makes its
  // window title from the application name.
  DiagnosticReporter().report_crash(title, message);
}

void DiagnosticShutdownReporter::explain_system_issue(const std::string& title, const std::string& message) {
  // Here, by contrast, both texts are shown as given.
  DiagnosticReporter().report_system_issue(title, message);
}

}  // namespace quarn
