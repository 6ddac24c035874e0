/*
 * Runs one update check as a chain: ask for the offered release, compare it with the running
 * version and with the stored attempt count, fetch and verify the package, then launch the
 * installer. A loop on its own thread repeats the check after a random wait. When the check fails
 * for lack of a valid session or of the network, the period is emptied and a notification
 * subscription takes over the job of waking the loop. The stop flag is tested between the steps,
 * so a stop takes effect at the next step and not within one.
 */
#include "app/auto_update/auto_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "app/auto_update/installer.h"
#include "app/auto_update/local_auto_update_file_manager.h"
#include "app/auto_update/package_verifier.h"
#include "app/quarn_oauth2_session.h"
#include "conf/configuration.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/frozen_build.h"
#include "desktop_utils/os_utils.h"
#include "log/log.h"
#include "os/bounded_json.h"
#include "os/unique_fd.h"
#include "platform/file_manager/file_manager.h"
#include "remote_logging/metrics_models.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/core/sync_thread.h"
#include "sync/preferences_manager.h"
#include "util/app_metric_sink.h"
#include "util/network/http_errors.h"
#include "util/network/network_layer.h"
#include "util/platform_utils.h"
#include "util/status_change_notifications.h"
#include "util/version_utils.h"

namespace quarn {
namespace {

const Configuration& config() { return Configuration::get_shared_instance(); }

// Uses the aliasing constructor with an empty owner: the pointer refers to the shared instance but
// owns nothing, so releasing the last copy doesn't delete the singleton.
std::shared_ptr<const AccessTokenSource> process_session() {
  return std::shared_ptr<const AccessTokenSource>(std::shared_ptr<void>(), &QuarnOAuth2Session::get_shared_instance());
}

// Each thread has its own generator, so no lock is needed around the draw.
double uniform_unit() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Decides how `check_for_update` recovers: true makes the loop wait for the network to return,
// false keeps the periodic schedule. Handlers are tried from the top, so a BackoffTimeout gives
// false whatever its base class is.
bool is_network_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BackoffTimeout&) {
    return false;  // the budget ran out: nothing says the network is down
  } catch (const HttpRequestError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Reads `options_` throughout, because the parameter `options` has been moved from. The same
// session serves the API client and the token lookup in `get_new_version_info`, so both see the
// same signed-in user.
AutoUpdate::AutoUpdate(std::function<bool()> is_ui_visible, AutoUpdateOptions options)
    : is_ui_visible_(std::move(is_ui_visible)), options_(std::move(options)) {
  session_ = options_.session ? options_.session : process_session();
  QuarnServerAPIOptions api_options;
  api_options.session = session_;
  api_options.network = options_.network;
  quarn_api_ = std::make_unique<QuarnServerAPI>(
      [] { QLOG_WARNING("Auto-Updater could not update because sync is offline"); },
      [](const std::string&) {
        QLOG_INFO(
            "Auto-Updater could not update because authorization failed.  This is expected behavior and autoupdate "
            "will be retried");
      },
      false, std::move(api_options));
  updater_directory_ = options_.updater_directory
                           ? *options_.updater_directory
                           : FileManager::get_directory_sys_path(DirectoryType::AUTO_UPDATER_DIRECTORY, true).value_or("");
  // An empty path means that no folder could be determined, and nothing is created. Otherwise the
  // mode is set even on a folder that already existed, so that other users can't enter it or swap
  // a package between its verification and its installation.
  if (!updater_directory_.empty()) {
    std::error_code error;
    std::filesystem::create_directories(updater_directory_, error);
    ::chmod(updater_directory_.c_str(), 0700);
  }
}

// Stops the loop before the members go away, then cancels the subscriptions, whose callbacks
// capture `this`.
AutoUpdate::~AutoUpdate() {
  stop();
  std::lock_guard lock(auto_update_lock_);
  auto& center = NotificationCenter::get_shared_instance();
  if (authentication_subscription_) center.unsubscribe(kSubscriberName, *authentication_subscription_);
  if (communication_subscription_) center.unsubscribe(kSubscriberName, *communication_subscription_);
}

bool AutoUpdate::is_allowed() {
  if (!has_built_in_update_signing_key()) {
    // The flag is static, so the message is logged once per process however often this is asked.
    // Without a key the configuration isn't read at all.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      QLOG_INFO("Automatic updates are off: this build names no update signing key");
    return false;
  }
  const bool enabled = config().get_bool("auto_update.enabled");
  const bool frozen = is_frozen_build();
  const bool developer = is_developer_build();
  const bool allowed = enabled && frozen && !developer;
  if (!allowed) {
    QLOG_DEBUG("Auto-update disabled: auto_update_enabled_in_conf {}, frozen {}, dev build {}", enabled, frozen,
               developer);
  }
  return allowed;
}

std::string_view AutoUpdate::synchronous_auto_update() {
  // The configured number is a download budget in seconds. It limits the package request, not the
  // release query.
  return check_for_update(true, static_cast<double>(config().get_int("auto_update.synchronous_auto_update_backoff_timeout")));
}

// `thread_` is never cleared, so a second call does nothing, even after `stop()`. If `stop()` came
// first, the new thread finds `stopped_` set and leaves without a check.
void AutoUpdate::start() {
  std::lock_guard lock(auto_update_lock_);
  if (thread_) return;
  thread_ = std::make_shared<SyncThread>([this] { run_loop(); }, "AutoUpdater", true);
  thread_->start();
}

void AutoUpdate::stop() {
  // `stopped_` is set before the event, so a loop woken by the event sees it when it tests its
  // condition. A repeated call skips the message but still wakes and joins.
  if (!stopped_.exchange(true)) QLOG_INFO("Stopping AutoUpdate thread...");
  {
    std::lock_guard lock(event_mutex_);
    retry_event_ = true;
    event_changed_.notify_all();
  }
  // The pointer is copied under the lock and joined after its release. The loop takes
  // `auto_update_lock_` to read the period, so joining with the lock held could leave both threads
  // waiting for each other.
  std::shared_ptr<SyncThread> thread;
  {
    std::lock_guard lock(auto_update_lock_);
    thread = thread_;
  }
  if (thread && thread->is_started()) thread->join();
}

// Picks the internal QA period when the stored user id is in the configured list. Empty list
// entries are skipped, so they can't match an empty user id.
Seconds AutoUpdate::compute_check_period() const {
  const std::string user_id = get_preference(PreferenceKey::USER_ID).to_string();
  for (const auto& id : config().get_string_list("auto_update.internalqa_user_ids")) {
    if (!id.empty() && id == user_id) {
      return Seconds(static_cast<double>(config().get_int("auto_update.new_version_check_period_for_internalqa_users")));
    }
  }
  return Seconds(static_cast<double>(config().get_int("auto_update.new_version_check_period")));
}

std::optional<Seconds> AutoUpdate::new_version_check_period() const {
  std::lock_guard lock(auto_update_lock_);
  return new_version_check_period_;
}

void AutoUpdate::run_loop() {
  QLOG_DEBUG("starting up");
  {
    std::lock_guard lock(auto_update_lock_);
    // Sets the period afresh, which also undoes an emptying by a synchronous check that failed
    // before the thread started.
    new_version_check_period_ = compute_check_period();
  }
  while (!stopped_) {
    check_for_update(false, std::nullopt);
    std::optional<Seconds> wait;
    // The period is read after the check, because the check may have emptied it; then `wait` stays
    // empty and the loop sleeps until woken.
    if (const auto period = new_version_check_period()) {
      const double unit = options_.random_unit ? options_.random_unit() : uniform_unit();
      // Spreads checks evenly between zero and twice the period, so the average stays the period
      // and clients don't query in step. With a period of 3600 and a unit of 0.25 the wait is 3600
      // * 2 * 0.25 = 1800 seconds. The clamp bounds a supplied `random_unit` that strays outside 0
      // to 1.
      wait = Seconds(period->count() * 2.0 * std::clamp(unit, 0.0, 1.0));
    }
    // Called before `event_mutex_` is taken, so a slow callback doesn't hold up a thread that
    // wants to set the event.
    if (options_.on_wait) options_.on_wait(wait);
    std::unique_lock lock(event_mutex_);
    if (wait) {
      // The predicate tests the flag before sleeping, so an event set while the check was still
      // running ends the wait at once instead of being lost. It also filters spurious wake-ups.
      event_changed_.wait_for(lock, std::chrono::duration<double>(wait->count()), [this] { return retry_event_; });
    } else {
      event_changed_.wait(lock, [this] { return retry_event_; });
    }
    retry_event_ = false;
  }
  QLOG_DEBUG("stopped");
}

// Turns each ending into an outcome, and exceptions from the steps into FAILED, so the loop
// survives a bad check. `synchronous` goes into the log and changes nothing else.
std::string_view AutoUpdate::check_for_update(bool synchronous, std::optional<double> download_budget) {
  QLOG_INFO("Checking for autoupdate. synchronous={}", synchronous);
  try {
    const std::optional<SyncVersion> version = get_new_version_info();
    if (!version) {
      QLOG_DEBUG("_get_new_version_info returned an empty SyncVersion");
      // An empty result also comes from a stop, so the flag tells the two apart.
      return stopped_ ? AutoUpdateOutcome::STOPPED : AutoUpdateOutcome::NO_RELEASE;
    }
    // An equal version counts as not newer. Packages left in the folder have no further use then
    // and are deleted, and an updater service still running is stopped; the metric is recorded if
    // there was one.
    if (Version(version->version_number) <= current_version()) {
      empty_updater_directory();
      const bool was_running =
          options_.stop_updater_service ? options_.stop_updater_service() : Installer::safe_stop_updater_service();
      if (was_running) record_metric(DashboardMetrics::UNEXPECTED_SERVICE_RUNNING, version->version_number);
      return AutoUpdateOutcome::NOT_NEWER;
    }
    const auto last_version = get_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_VERSION).text();
    const auto last_count = get_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_COUNT).int64().value_or(0);
    // The count is raised by `install`, so failed downloads don't use up tries. With a limit of 3,
    // the hand-overs of one version store 1, 2 and 3, and the next check finds 3 >= 3 and gives
    // up. A different version passes, whatever the count.
    if (last_version == version->version_number && last_count >= MAX_UPDATE_TRIES) {
      QLOG_ERROR("tried to update to {} too many times, aborting", version->version_number);
      record_metric(DashboardMetrics::ABANDONED_AUTO_UPDATE, version->version_number);
      return AutoUpdateOutcome::ABANDONED;
    }
    QLOG_INFO("Sync version {} is new... autoupdate will proceed", version->version_number);
    record_metric(DashboardMetrics::NEW_SYNC_VERSION_DETECTED, version->version_number);
    const std::optional<std::string> package = retrieve_and_verify(*version, download_budget);
    if (!package) {
      QLOG_WARNING("Download failed (success={}, name={})", false, version->version_name);
      return AutoUpdateOutcome::RETRIEVAL_FAILED;
    }
    // `stop()` doesn't interrupt a download, so this test keeps an installation from starting
    // after a stop that arrived meanwhile.
    if (stopped_) {
      QLOG_DEBUG("aborting install because we're stopping");
      return AutoUpdateOutcome::STOPPED;
    }
    install(*version, *package);
    // Says that `install` returned, not that the new version is in place.
    return AutoUpdateOutcome::HANDED_OVER;
  } catch (const BlockedProtocolError&) {
    // The period is kept, so the loop tries again on its normal schedule.
    QLOG_WARNING("Get Sync Version blocked");
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // A network failure swaps the timed retry for a wait on the ONLINE notification. Other
    // failures leave the period as it is, and the next check follows after the usual random wait.
    if (is_network_failure(failure)) {
      QLOG_WARNING("Network exception while trying to update Sync. : {:>}", exception_text(failure));
      wait_for_network();
    } else {
      QLOG_WARNING("Exception in AutoUpdate logic: {}.  Thread will continue to run and will retry again shortly.",
                   exception_text(failure));
      QLOG_OPT(::quarn::log::Level::ERROR, ({.no_remote_log = true, .exc_info = true}),
               "Printing stack trace... Note that execution will continue unimpeded.");
    }
  }
  return AutoUpdateOutcome::FAILED;
}

std::optional<SyncVersion> AutoUpdate::get_new_version_info() {
  if (stopped_) return std::nullopt;
  nlohmann::json entry;
  // In local mode the file holds the release entry itself, not wrapped in an "entries" array as
  // the service's answer is. No token is needed on this path.
  if (config().get_bool("auto_update.enable_local_auto_update")) {
    const std::string path = LocalAutoUpdateFileManager::get_file_sys_path(LocalAutoUpdateFileType::JSON_PAYLOAD);
    QLOG_INFO("Retrieving local autoupdate json payload from file {}", path);
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    QLOG_INFO("Got local autoupdate json payload {}", text.str());
    entry = os::parse_bounded_json(text.str());
  } else {
    const std::string access_token = session_->access_token();
    // Without a token there is nobody to ask for. The period stays, so the loop looks again later.
    if (access_token.empty()) return std::nullopt;
    const QuarnResult result = quarn_api_->get_next_app_version(config().get_string("client.app_version"));
    const std::string_view reason = result.failure_reason();
    if (reason == SyncFailureReason::NONE) {
      QLOG_INFO("API call to user settings succeeded with response: {}", result.quarn_item_json().dump());
      const nlohmann::json& body = result.quarn_item_json();
      // A missing, malformed or empty list means that no release is offered, not that the query
      // failed. When there are several entries, the first one is used.
      if (!body.is_object() || !body.contains("entries") || !body["entries"].is_array() || body["entries"].empty()) {
        return std::nullopt;
      }
      entry = body["entries"][0];
    } else if (reason == SyncFailureReason::AUTHENTICATION_ERROR) {
      QLOG_INFO("Authentication failure while getting auto-update version. This is expected behavior - retrying now...");
      // Subscribes before posting AUTH_FAILED. An AUTH_READY that comes as a quick reaction to it
      // would otherwise arrive with nobody listening, and the loop would sleep on with an empty
      // period.
      wait_for_authentication();
      NotificationCenter::get_shared_instance().notify(
          AuthenticationStatusChangedNotification("", AuthenticationStatus::AUTH_FAILED, access_token));
      return std::nullopt;
    } else if (reason == SyncFailureReason::COMMUNICATION_ERROR) {
      // Unlike the authentication case, this one and the two below leave the period alone, so the
      // timed wait does the retrying.
      QLOG_DEBUG("communication failed. Will try later");
      return std::nullopt;
    } else if (reason == SyncFailureReason::RETRY_AFTER) {
      QLOG_DEBUG("Quarn returned a RETRY_AFTER result. Will try later. Quarn result: {}", result.to_string());
      return std::nullopt;
    } else {
      QLOG_ERROR("API call to user settings failed with unhandled error. Quarn result: {}", result.to_string());
      return std::nullopt;
    }
  }
  return SyncVersion::from_entry(entry);
}

// Gives a path after the file under its final name has passed `verify_package`, whether it was
// downloaded now or found in the folder.
std::optional<std::string> AutoUpdate::retrieve_and_verify(const SyncVersion& version,
                                                           std::optional<double> download_budget) {
  if (stopped_) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const std::string package_path = (std::filesystem::path(updater_directory_) / version.file_name()).string();
  std::string download_type = "normal";
  std::error_code error;
  // `symlink_status` doesn't follow links, so a symbolic link under the package's name isn't taken
  // for a cached package and leads to a download. A cached file goes through the same verification
  // as a fresh one; if it fails, it is downloaded again.
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(package_path, error)) &&
      verify_package(package_path, version.version_number, version.checksum, version.signature).ok()) {
    QLOG_DEBUG("Found good previously downloaded sync build, skipping the download.");
    download_type = "cached";
  } else {
    if (!download(version, package_path, download_budget)) return std::nullopt;
    if (!std::filesystem::exists(std::filesystem::symlink_status(package_path, error))) {
      QLOG_ERROR("{} not found. Download failed", package_path);
      return std::nullopt;
    }
    const PackageVerification verification =
        verify_package(package_path, version.version_number, version.checksum, version.signature);
    // A refused file stays in the folder. The next check finds it, refuses it again and downloads
    // over it.
    if (!verification.ok()) {
      QLOG_ERROR("Retrieved sync version has mismatched checksums. Computed checksum: {}, Expected checksum: {}",
                 verification.digests.sha1_hex, version.checksum.value_or("none"));
      QLOG_ERROR("The package of {} is refused: {}", version.version_number, verification.check);
      return std::nullopt;
    }
  }
  AppMetric metric{.metric_type = std::string(DashboardMetrics::AUTO_UPDATE_DOWNLOAD_METRIC_TYPE),
                   .module = std::string(kMetricModule),
                   .is_timer = true};
  // The measured time includes the verification; for a cached package it is little else. It is
  // recorded on success alone.
  metric.key_values = {{"value", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()},
                       {"next_version", version.version_number},
                       {"download_type", download_type}};
  record_app_metric(metric);
  return package_path;
}

// Writes the body to the partial file and renames it once it is complete. False means a refused
// source or an oversized body; failures of the file calls throw and end up in `check_for_update`.
bool AutoUpdate::download(const SyncVersion& version, const std::string& package_path,
                          std::optional<double> download_budget) {
  const auto max_size = static_cast<std::uint64_t>(config().get_int("auto_update.max_package_size"));
  // The body goes to a file of its own first: a broken transfer never looks like a package.
  const std::string partial = package_path + ".partial";
  ::unlink(partial.c_str());
  // O_EXCL demands a new file, which is why a leftover partial is unlinked first. Together with
  // O_NOFOLLOW it keeps the write from going through a link planted under that name.
  os::UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw std::system_error(errno, std::generic_category(), "create " + partial);
  // `write` may take fewer bytes than asked, so the rest is offered again: of 65536 bytes with
  // 40000 taken, 25536 remain. A call interrupted by a signal is repeated.
  auto write_all = [&](const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(out.get(), data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write " + partial);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  };
  std::uint64_t written = 0;
  // The prefix "http" also covers "https". Such an address goes through the network layer even in
  // local mode; anything else is opened as a file path.
  const bool local_source = config().get_bool("auto_update.enable_local_auto_update") &&
                            version.download_url.rfind("http", 0) != 0;
  if (local_source) {
    std::ifstream in(version.download_url, std::ios::binary);
    if (!in) {
      QLOG_ERROR("Download of new sync version failed with status {:>}: {}", 0, version.download_url);
      ::unlink(partial.c_str());
      return false;
    }
    std::vector<char> buffer(1 << 16);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      // The last read usually comes up short and ends the loop, yet its bytes count, so the size
      // is taken from `gcount` and not from the stream's state.
      const auto n = static_cast<std::size_t>(in.gcount());
      written += n;
      // Counts a block before writing it, so the file never grows past the limit. With a limit of
      // 100000, the first block makes 65536 and is written; a second full block makes 131072 and
      // breaks off. A body of exactly the limit passes.
      if (written > max_size) break;
      write_all(buffer.data(), n);
    }
  } else {
    NetworkRequest request;
    request.target_url = version.download_url;
    request.identifier = std::string(BackoffBudgetIdentifier::AUTO_UPDATE);
    request.automatic_retry = true;
    // Streams the body, so the package is copied in blocks of 64 KiB and needn't fit in memory.
    request.stream = true;
    request.timeout = download_budget;
    NetworkLayer& network = options_.network ? *options_.network : NetworkLayer::get_shared_instance();
    HttpResponse response = network.request(request);
    // A success status without a body is refused too, since there would be nothing to read.
    if (response.status < 200 || response.status >= 300 || !response.raw) {
      QLOG_ERROR("Download of new sync version failed with status {:>}: {}", response.status, version.download_url);
      if (response.raw) response.raw->close();
      ::unlink(partial.c_str());
      return false;
    }
    std::vector<char> buffer(1 << 16);
    // Ends on an empty result as well as on a read of zero bytes.
    while (const auto n = response.raw->read(std::span<char>(buffer.data(), buffer.size()))) {
      if (*n == 0) break;
      written += *n;
      if (written > max_size) break;
      write_all(buffer.data(), *n);
    }
    response.raw->close();
  }
  // Serves both sources: their loops break off at the limit without cleaning up, and the partial
  // file is removed here.
  if (written > max_size) {
    QLOG_ERROR("The package of {} is larger than {} bytes; the download is abandoned", version.version_number, max_size);
    ::unlink(partial.c_str());
    return false;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file. If this or the rename throws, the partial file stays until the next
  // download of the package unlinks it.
  if (::fsync(out.get()) != 0) throw std::system_error(errno, std::generic_category(), "fsync " + partial);
  out.reset();
  // Both names are in the same folder, so the rename replaces an older package, or a link of that
  // name, in one step.
  if (::rename(partial.c_str(), package_path.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "rename " + partial);
  }
  return true;
}

void AutoUpdate::install(const SyncVersion& version, const std::string& package_path) {
  QLOG_DEBUG("launching installer from package path: {}", package_path);
  const auto last_version = get_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_VERSION).text();
  const auto last_count = get_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_COUNT).int64().value_or(0);
  // The attempt is stored before the launch, because a successful hand-over ends the process and
  // nothing after it would run. A version already stored with 2 goes to 3; a version not tried
  // last starts again at 1.
  if (last_version == version.version_number) {
    set_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_COUNT, PreferenceValue(std::int64_t{last_count + 1}));
  } else {
    set_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_VERSION, PreferenceValue(version.version_number));
    set_preference(PreferenceKey::LAST_ATTEMPTED_UPDATE_COUNT, PreferenceValue(std::int64_t{1}));
  }
  record_metric(DashboardMetrics::ATTEMPTS_TO_AUTO_UPDATE, version.version_number);
  InstallRequest request{.package_path = package_path,
                         .signature = version.signature,
                         .expected_version = version.version_number,
                         .current_version = config().get_string("client.app_version"),
                         .logs_directory = options_.logs_directory
                                               ? *options_.logs_directory
                                               : FileManager::get_directory_sys_path(DirectoryType::SYNC_LOGS_DIRECTORY, true)
                                                     .value_or("")};
  // A supplied launcher replaces the real installer entirely; the attempt has been counted by then
  // either way.
  if (options_.launch_installer) {
    options_.launch_installer(request);
  } else {
    Installer(is_ui_visible_, std::move(request)).launch();
  }
}

void AutoUpdate::empty_updater_directory() {
  QLOG_INFO("Deleting contents of updater folder: {}", updater_directory_);
  std::error_code error;
  // With the error code passed in, a missing or unreadable folder gives an empty iteration instead
  // of an exception. Each entry has its own error, so one that can't be deleted doesn't keep the
  // rest.
  for (const auto& entry : std::filesystem::directory_iterator(updater_directory_, error)) {
    std::error_code remove_error;
    std::filesystem::remove_all(entry.path(), remove_error);
    if (remove_error) QLOG_WARNING("Cannot delete {}: {}", entry.path().string(), remove_error.message());
  }
}

void AutoUpdate::record_metric(std::string_view metric_type, const std::string& next_version) {
  AppMetric metric{.metric_type = std::string(metric_type), .module = std::string(kMetricModule)};
  metric.key_values = {{"next_version", next_version},
                       {"platform_info", get_os_string()},
                       {"processor_info", platform_utils::get_processor_string()}};
  record_app_metric(metric);
}

// Emptying the period makes the loop sleep until woken. An existing subscription is kept, so
// repeated failures don't pile up callbacks.
void AutoUpdate::wait_for_authentication() {
  std::lock_guard lock(auto_update_lock_);
  new_version_check_period_.reset();
  if (authentication_subscription_) return;
  authentication_subscription_ = NotificationCenter::get_shared_instance().subscribe<AuthenticationStatusChangedNotification>(
      kSubscriberName, [this](const AuthenticationStatusChangedNotification& notification) {
        // Other statuses are ignored, among them the AUTH_FAILED that this class posts itself.
        if (notification.status() != AuthenticationStatus::AUTH_READY) return;
        wake_after_retry_condition();
      });
}

void AutoUpdate::wait_for_network() {
  {
    std::lock_guard lock(auto_update_lock_);
    new_version_check_period_.reset();
    if (!communication_subscription_) {
      communication_subscription_ =
          NotificationCenter::get_shared_instance().subscribe<CommunicationStatusChangedNotification>(
              kSubscriberName, [this](const CommunicationStatusChangedNotification& notification) {
                if (notification.status() != CommunicationStatus::ONLINE) return;
                wake_after_retry_condition();
              });
    }
  }
  // Posted after the lock is released, so subscribers don't run while it is held, and after
  // subscribing, so an early ONLINE isn't missed. This object's own callback ignores OFFLINE.
  NotificationCenter::get_shared_instance().notify(CommunicationStatusChangedNotification("", CommunicationStatus::OFFLINE));
}

// Whichever condition is met first wakes the loop and cancels both subscriptions; a check that
// fails again subscribes anew. The locks are taken in the order `auto_update_lock_`, then
// `event_mutex_`, and must stay so to avoid a deadlock.
void AutoUpdate::wake_after_retry_condition() {
  std::lock_guard lock(auto_update_lock_);
  {
    std::lock_guard event_lock(event_mutex_);
    // A flag still set means that an earlier wake-up or a stop is pending, so there is nothing to
    // add.
    if (retry_event_) return;
  }
  auto& center = NotificationCenter::get_shared_instance();
  if (authentication_subscription_) center.unsubscribe(kSubscriberName, *authentication_subscription_);
  if (communication_subscription_) center.unsubscribe(kSubscriberName, *communication_subscription_);
  authentication_subscription_.reset();
  communication_subscription_.reset();
  // Restored before the event is set, so the woken loop has a period to return to after its check.
  // It is computed anew because the signed-in user, on whom it depends, may have changed.
  new_version_check_period_ = compute_check_period();
  std::lock_guard event_lock(event_mutex_);
  retry_event_ = true;
  event_changed_.notify_all();
}

}  // namespace quarn
