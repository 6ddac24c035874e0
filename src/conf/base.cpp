/*
 * Fills a Configuration with built-in defaults, which the version, mode and environment layers and
 * the command line may replace later. apply_base_layer runs one function per group of keys, and
 * these make chained set calls; small helpers turn deployment constants into texts and lists. The
 * C++ type of a default decides the kind of its setting, and so which typed getter can read it and
 * what an override may put there. The groups read nothing back from the store, so none depends on
 * a value set by another.
 */
#include "conf/base.h"

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "quarn_deployment.h"

#if !defined(__linux__)
#error "The configuration defaults are defined for Linux only."
#endif

namespace quarn {
namespace {

using namespace std::chrono_literals;

// A random (version 4) UUID as text, made once per process.
const std::string& process_session_id() {
  // A function-local static is initialised by the first call only, even when threads race for it,
  // so later callers get a reference to the same text.
  static const std::string id = [] {
    std::random_device source;
    std::array<std::uint8_t, 16> bytes{};
    // One draw yields 32 bits, so four draws fill the 16 bytes. The lowest byte of a word goes
    // first: 0x11223344 is stored as 44 33 22 11.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
      const std::uint32_t word = source();
      for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    // Keeps the low four bits and forces the high four to 4: 0xab becomes 0x4b, so the third group
    // of the text starts with "4".
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    // Forces the top two bits to 10 and keeps the other six: 0xff becomes 0xbf and 0x00 becomes
    // 0x80.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits, 36
      // characters in all.
      if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
      // The zero padding keeps two digits per byte: 0x0a gives "0a". Without it the length of the
      // id would vary.
      text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
  }();
  return id;
}

// Walks an array of C strings up to its null pointer, so the array must end with one and must not
// itself be null. An array that holds just the terminator gives an empty list, not a setting
// without a value.
ConfigValue deployment_text_list(const char* const* texts) {
  ConfigList list;
  for (; *texts; ++texts) list.emplace_back(*texts);
  return ConfigValue(std::move(list));
}

// Joins the two parts as they are. No slash is added, so the base must end with its own, or "2.0/"
// would run into the host name.
std::string site(const char* base, std::string_view path) { return std::string(base) + std::string(path); }

// Integers and reals are kept apart here on purpose of the readers: get_double also accepts an
// integer, but get_int throws for a real. Overrides follow the same rule.
// client.parent_process_wait_time is 60.0, so both "=90" (stored as 90.0) and "=0.5" fit; with a
// default of 60, "=0.5" would be rejected.
void apply_client_identity(Configuration& c) {
  c.set("client.app_name", "Quarn Sync")
      .set("client.ascii_app_name_for_user_agent_string", "Quarn Sync")
      .set("client.mac_app_name", "Quarn Sync.app")
      .set("client.windows_app_name", "QuarnSync.exe")
      .set("client.windows_sync_app_restarter_name", "QuarnRelauncher.exe")
      .set("client.company", "Quarn")
      .set("client.company_website", deployment::kCompanyWebsite)
      .set("client.root_directory", "Quarn Sync")
      .set("client.sibling_folder_name", ".quarnsync")
      .set("client.session_id", process_session_id())
      .set("client.login_error_page_name", "network_error.html")
      .set("client.updating_page_name", "updating.html")
      .set("client.temp_folder_create_attempts", 5)
      .set("client.temp_folder_create_sleep_between_attempts", 0.3);
  // Linux: a 64-bit process on a system without the 32-bit Windows slowness.
  c.set("client.thread_wait_timeout", 5);
  // How often a start waiting for a sync folder whose disk is not there looks for it, in seconds.
  c.set("client.sync_root_folder_wait_interval", 2.0);
  // The local Linux file systems a sync folder may live on.
  c.set("client.file_systems_allow_list",
        ConfigValue::text_list({"ext2", "ext3", "ext4", "btrfs", "xfs", "f2fs", "zfs", "tmpfs"}))
      .set("app.remote_control_enable", false)
      // The test-harness control server's port on 127.0.0.1; its key is never a setting (see
      // app/remote_control_key.h).
      .set("app.remote_control_port", 40000);
  // The Linux block of the platform defaults. The processor-limiting helper is Debian's
  // "cpulimit": taken from the installation folder when it has one, else found through PATH.
  c.set("client.sync_monitor_executable_name", "cpulimit")
      .set("app.sync_temp_folder_locations", ConfigValue::text_list({"/tmp", "/var/tmp"}))
      .set("cpulimit.max_cpu", 75)
      // How long the start waits for the -ppid process to end by itself, and again once asked to.
      .set("client.parent_process_wait_time", 60.0);
  c.set("tracking_number_width", 8);
}

// Each address is put together once and stored whole. Overriding api.url therefore moves neither
// api.upload_url nor api.ping_url; a run against another deployment has to override every address
// it uses. These are text settings, so an override is taken literally, without JSON quotes.
void apply_service_access(Configuration& c) {
  c.set("api.url", site(deployment::kApiSite, "2.0/"))
      .set("api.upload_url", site(deployment::kUploadSite, "2.0/"))
      .set("api.oauth_url", site(deployment::kApiSite, "oauth2/"))
      .set("api.oauth_authorize_url", site(deployment::kAccountSite, "api/oauth2/"))
      .set("api.redirect_url", site(deployment::kAccountSite, "static/sync_redirect.html"))
      .set("api.ping_url", site(deployment::kApiSite, "ping"));
  // Hosts besides those of the addresses above that may receive the access token (the
  // deployment's download hosts, "host" or "host:port").
  c.set("api.download_hosts", ConfigValue::text_list({}));
  // Neither key is among the built-in overridable settings, so an override of them is refused
  // unless some layer adds them to that set.
  c.set("api.key", deployment::kOAuthClientId).set("api.client_secret", deployment::kOAuthClientSecret);
  c.set("api.token_refresh_interval", 172800)
      .set("api.network_retry_poll_time", 5)
      .set("api.default_request_timeout", 180)
      .set("api.default_backoff_timeout", 3600)
      .set("api.use_get_version2", true);
}

void apply_storage_and_logs(Configuration& c) {
  c.set("db.version", "0.0.0").set("db.min_time_between_lock_attempts", 0.1).set("db.number_of_lock_attempts", 150);
  // logs.gc_debug_flags is registered without a value instead of being left out: contains and get
  // succeed for it, whereas a typed getter throws a type error, not the key error of an unknown
  // setting.
  c.set("logs.default_level", "INFO")
      .set("logs.log_to_stdout", false)
      .set("logs.upload_folder_id", deployment::kLogUploadFolderId)
      .set("logs.gc_debug_flags", ConfigValue());
  // The address already carries a query, so a parameter appended to it needs "&", not "?". An
  // override replaces the query along with the host.
  c.set("metrics.collection_url", site(deployment::kClientLogSite, "index.php?rm=quarn_gen204_sync_record"));
  // The Configuration constructor takes the creation-time key off the overridable settings in a
  // packaged build, so there the command line cannot change it.
  c.set("native_id.file_includes_creation_time_stamp", true)
      .set("local.scanner.settle_time", 0.1)
      .set("local.scanner.unreadable_folder_retry_interval", 2.0)
      .set("local.upload.settle_time", 2.0)
      .set("local.min_free_space_in_mb", 512);
}

void apply_updates_retries_and_migration(Configuration& c) {
  // auto_update.enabled is not final here: after the layers have run, the constructor sets it to
  // false for an installation owned by the distribution's package manager. The package size limit
  // is shifted as a 64-bit integer because 2147483648 is one more than a 32-bit int can hold; a
  // plain 1 << 31 would not give that positive number.
  c.set("auto_update.enabled", true)
      .set("auto_update.new_version_check_period", 7200)
      .set("auto_update.new_version_check_period_for_internalqa_users", 5)
      .set("auto_update.internalqa_user_ids", deployment_text_list(deployment::kInternalQaUserIds))
      .set("auto_update.synchronous_auto_update_backoff_timeout", 30)
      .set("auto_update.enable_local_auto_update", false)
      // The platform value of the release query.
      .set("auto_update.platform", "linux64")
      // Where the updater keeps the installed versions and the "current" link; empty:
      // $XDG_DATA_HOME/quarn-sync (~/.local/share/quarn-sync).
      .set("auto_update.install_root", "")
      // The updater's socket; empty: "updater.sock" in the user's runtime folder of the program.
      .set("auto_update.updater_socket", "")
      // The largest package the client downloads and the updater unpacks (bytes, also unpacked).
      .set("auto_update.max_package_size", std::int64_t{1} << 31);
  // The nominal delays grow 1, 1.5, 2.25, 3.375 and so on for the first triple, and 1, 5, 25, 125,
  // 625 for the second. As the last field is a total, those five delays of the second, 781 seconds
  // together, fit into its 1800, while a sixth of 3125 would not.
  c.set("sync_event.rate_limit", BackOffSpecs{1.0, 1.5, 60.0})
      .set("fs_conflict_failure.back_off", BackOffSpecs{1.0, 5.0, 1800.0});
  c.set("sync_app.scanner_state_store.delete.in_use_retry_count", 10)
      .set("sync_app.scanner_state_store.delete.sleep_between_retries", 0.2)
      .set("migration.version", 40);
  // The previous generation's installation: the path whose existence says it is installed (none on
  // Linux by default, where it was never offered).
  c.set("gen3.installed_marker_path", "");
}

void apply_links(Configuration& c) {
  // Held as a std::string so that + below concatenates. The edit link is built from the built-in
  // site, so overriding the homepage setting later does not change it, and the site must end with
  // a slash.
  const std::string homepage = deployment::kWebSite;
  c.set("contact.url.knowledgebase", deployment::kUrlKnowledgebase)
      .set("contact.url.open_support_case", deployment::kUrlOpenSupportCase)
      .set("contact.url.tips_and_tricks", deployment::kUrlTipsAndTricks)
      .set("contact.url.problem_files", deployment::kUrlProblemFiles)
      .set("contact.url.unsync_or_delete", deployment::kUrlUnsyncOrDelete)
      .set("contact.url.quarn_default_homepage", homepage)
      .set("contact.url.quarn_edit", homepage + "download-quarn-edit")
      .set("contact.url.sync_eol", deployment::kUrlSyncEol)
      .set("contact.url.quarn_drive_installation", deployment::kUrlDriveInstallation);
}

void apply_processes_profiling_and_interface(Configuration& c) {
  c.set("profiler.cpu.process_sampler.enabled", false)
      .set("profiler.cpu.process_sampler.sample_interval", 1)
      .set("profiler.cpu.call_graph.enabled", false);
  // Keys are flat names and the dots carry no structure: "ui.time_remaining.hysteresis" has a
  // value of its own beside "ui.time_remaining.hysteresis.threshold", and setting one leaves the
  // other alone.
  c.set("ui.desktop_alert.default_timeout", 5000)
      .set("ui.time_remaining.regular_update_period", 0.2)
      .set("ui.time_remaining.hysteresis", 15)
      .set("ui.time_remaining.hysteresis.threshold", 45)
      .set("ui.login_view.inject_firebug_lite", false)
      .set("ui.about_blank", "about:blank");
}

void apply_telemetry_and_network_budgets(Configuration& c) {
  // The average rate is divided as reals and comes to about 0.00167, one per 600 units of time.
  // Written as 1 / 600 it would be the integer 0.
  c.set("metrics_scheduler.aggregration_period", 10)
      .set("metrics_scheduler.max_flush_wait_time", 3600)
      .set("metrics_scheduler.failure_wait_time", 60)
      .set("metrics_scheduler.leaky_bucket_size", 5)
      .set("metrics_scheduler.leaky_bucket_max_avg_rate", 1.0 / 600.0);
  // Chrono values are converted to a time span in real seconds: seven days become 604800.0 and 3s
  // becomes 3.0. They must be read with get_time_span, as get_int and get_double throw for this
  // kind. The plain 21600 is an ordinary integer and is read as one.
  c.set("metrics_filter.stale_events_age", std::chrono::days(7))
      .set("metrics_store.max_payload_metric_count", 250)
      .set("metrics_store.max_row_count", 5000)
      .set("metrics_collector.max_cleanup_time", 3s)
      .set("metrics_recorder.problem_files_metrics_max_interval_seconds", 21600);
  c.set("fs_monitor.scanner_inconsistency_handling.enabled", true)
      .set("backoff_budget.backoff_time_multiplier", 1)
      .set("backoff_budget.fileops_request_timeout", 60)
      .set("proxy.enabled", true)
      .set("app.mac_package.enabled", true)
      .set("diagnostic_reporter.log_upload_timeout", 300)
      .set("diagnostic_reporter.client_settings_client_id", deployment::kLogSettingsClientId)
      .set("diagnostic_reporter.client_settings_client_secret", deployment::kLogSettingsClientSecret)
      .set("diagnostic_reporter.log_uploader_client_id", deployment::kLogUploaderClientId)
      .set("diagnostic_reporter.log_uploader_client_secret", deployment::kLogUploaderClientSecret)
      .set("local_full_scan_buffer.retry_unexpandable_nodes_timeout", 60)
      .set("backoff_budget.max_time_range", 3600)
      .set("quarn_authentication.quarn_password_authentication_timeout", 60);
}

void apply_engine(Configuration& c) {
  // The thread counts are overridable but must stay integers: "=4" fits, while "=4.0" parses as a
  // real and is rejected, since only the conversion from integer to real exists.
  c.set("executor.max_number_upload_threads", 7)
      .set("executor.max_number_download_threads", 8)
      .set("reduce_gat.enabled", true)
      .set("full_scan_on_completed_item_no_longer_in_progress.enabled", true)
      .set("quarn_monitor_state_store.scanned_item_flush_limit", 500);
}

void apply_platform_integration(Configuration& c) {
  // Mac and Windows settings get defaults in this Linux-only build too, because reading a key that
  // was never set throws ConfigurationKeyError.
  c.set("preferences.mac_plist_file.path",
        fmt::format("/Library/Preferences/{}.plist", deployment::kSyncAppBundleIdentifier))
      .set("preferences.mac_plist_file.eol_notification_override", "EolNotificationOverride");
  c.set("windows.context_menu.service.base_address", "net.pipe://localhost/QuarnShellMenuPipe/")
      .set("windows.context_menu.service.endpoint.address", "service")
      .set("windows.icon_overlay.service.uri", "net.pipe://localhost/QuarnOverlayPipe/service/");
  c.set("sync_progress.weighted_average.alpha", 0.95)
      .set("time_remaining.calculator.sampling_interval", 3.0)
      .set("time_remaining.calculator.zero_feedback_time_threshold", 5)
      .set("set_default_socket_timeout", true);
  // These are CSS selectors. The first two match input elements by name; the last names no
  // element, so it matches a button as well as an input of type submit.
  c.set("html_element_selector.login_view.username_field", "input[name=login]")
      .set("html_element_selector.login_view.password_field", "input[name=password]")
      .set("html_element_selector.login_view.login_button", "[type=submit]");
  // Each doubled backslash is a single one in the stored text. The locations name no registry
  // hive, so the reader has to supply the root key.
  c.set("windows.event_source_name", "QuarnSync")
      .set("windows.registry.sync_key.location", "SOFTWARE\\Quarn\\QuarnSync")
      .set("windows.registry.sync_key.installpath", "InstallPath")
      .set("windows.registry.sync_key.install_id", "InstallID")
      .set("windows.registry.sync_key.rootfolder", "SyncRootFolder")
      .set("windows.registry.sync_key.keyring.use_win32_crypto", "UseWin32CryptoKeyring")
      .set("windows.registry.sync_key.useragent.optout", "UseDefaultUserAgent")
      .set("windows.registry.shell_icon_overlay.location",
           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers")
      .set("windows.registry.shell_extension.location", "Directory\\shellex\\ContextMenuHandlers")
      .set("windows.registry.sync_key.skip_hdd_for_device_id", "SkipHddForDeviceId")
      .set("windows.registry.sync_key.eol_notification_override", "EolNotificationOverride");
  c.set("desktop_alert.sync_complete_notification", false).set("system_configured_ca_certs", true);
}

void apply_end_of_life(Configuration& c) {
  // The date is plain text, and nothing here derives the flag below from it: changing the date
  // does not switch app.eol.should_eol.
  c.set("app.eol.date", "Oct. 31, 2017")
      .set("app.eol.show_alert_interval", 172800)
      .set("app.eol.show_alert_max_first_interval", 10800);
  // The end-of-life list names Mac versions only: no Linux system is on it.
  c.set("app.eol.should_eol", false);
}

void apply_items_and_icons(Configuration& c) {
  c.set("app.enable_item_status_tracker", true)
      .set("app.use_item_status_tracker_for_icon_overlay", true)
      .set("app.use_db_for_icon_overlay_notifications", false)
      .set("app.enable_sync_4227_mitigation", true)
      .set("app.top_down_delete_hold_seconds", 1.0)
      .set("proxy.use_proxy_settings_in_config", false);
  // Enterprise ids (a list) -> the settings applied at sign-in to users of those enterprises.
  const ConfigMap enterprise_settings{
      ConfigMapEntry{ConfigValue("app.use_db_for_icon_overlay_notifications"), ConfigValue(false)}};
  // The map has one entry whose key is itself a list: ids "1" and "2" would give {["1", "2"]:
  // {"app.use_db_for_icon_overlay_notifications": false}}. A reader must search inside the key for
  // an id, not compare the id with the key.
  c.set("overwrite_config_values_for_enterprises",
        ConfigMap{ConfigMapEntry{deployment_text_list(deployment::kOverwriteEnterpriseIds), enterprise_settings}});
  c.set("uploads.preflight_check.threshold", 1048576)
      .set("uploads.denylist.cleanup_interval_seconds", 1800)
      .set("uploads.skip_preflight_check_during_retry", false)
      .set("finder_sync_extension.enabled", true);
}

void apply_channels(Configuration& c) {
  // Only the host of this server gets a default here. Its port is overridable, but override_one
  // reads the current value first, so a later layer must set the port before an override of it can
  // succeed.
  c.set("ipc.morvik_server.host", "localhost")
      .set("ipc.sync_server.port", 0)
      .set("ipc.enable_external_ui", false)
      .set("qfd.recent_olvec_event_cache.time_bound", 300);
}

}  // namespace

// Runs first among the layers, so that later ones can replace what it sets. The groups use
// distinct keys, which makes their order irrelevant to the result; were a key set in two groups,
// the later call would silently win.
void apply_base_layer(Configuration& configuration) {
  apply_client_identity(configuration);
  apply_service_access(configuration);
  apply_storage_and_logs(configuration);
  apply_updates_retries_and_migration(configuration);
  apply_links(configuration);
  apply_processes_profiling_and_interface(configuration);
  apply_telemetry_and_network_budgets(configuration);
  apply_engine(configuration);
  apply_platform_integration(configuration);
  apply_end_of_life(configuration);
  apply_items_and_icons(configuration);
  apply_channels(configuration);
}

}  // namespace quarn
