// The loopback emulator of the cloud service, as tests start it in-process: one HTTPS listener
// (REST API, upload host, OAuth2, long-poll notifier, metrics, JSON control API under /_control/)
// over a stateful store kept in a data folder or in memory. Besides serving the client it offers
// the control a test needs: changes made "as another user", control entries, out-of-date
// positions, token expiry, device pinning, scripted faults, offline periods, the request log and
// connection counters.
//
// Owned by the test (or the program quarn-local-service). start() and stop() from one thread;
// every other member may be called from any thread while the service runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/faults.h"
#include "local_service/http_server.h"
#include "local_service/notifier.h"
#include "local_service/request_log.h"
#include "local_service/service_state.h"

namespace quarn::local_service {

inline constexpr const char* kDefaultClientId = "quarn-sync-desktop";
inline constexpr const char* kDefaultClientSecret = "quarn-sync-desktop-secret";
// The two applications of the client's log upload, as the build's defaults name them: the one whose
// client-credentials token reads apps/me/settings, and the one the settings' JWT key signs in.
inline constexpr const char* kLogSettingsClientId = "quarnsynclogsettings000000000001";
inline constexpr const char* kLogSettingsClientSecret = "quarnsynclogsettingssecret000001";
inline constexpr const char* kLogUploaderClientId = "quarnsynclogsuploader00000000001";
inline constexpr const char* kLogUploaderClientSecret = "quarnsynclogsuploadersecret00001";

struct LocalServiceOptions {
  std::optional<std::filesystem::path> data_dir;  // nothing: everything in memory
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  int io_threads = 2;
  std::vector<std::pair<std::string, std::string>> clients = {{kDefaultClientId, kDefaultClientSecret},
                                                               {kLogSettingsClientId, kLogSettingsClientSecret},
                                                               {kLogUploaderClientId, kLogUploaderClientSecret}};
  int retry_timeout_seconds = 610;                    // what OPTIONS events advertises
  int max_retries = 10;                               // likewise
  std::chrono::milliseconds reconnect_after{600000};  // when a quiet long poll answers "reconnect"
  StateOptions state;
  bool log_requests = false;  // one line per request on stderr
  // The client names itself in every request as "<product>/<version>;<OS name>/<release>;
  // <processor>/<64bit|32bit>". Requests without such a User-Agent are counted; with
  // `require_user_agent` they are refused (400 bad_request). Control requests are exempt.
  std::string user_agent_product = "Quarn Sync";
  bool require_user_agent = false;
  // Timeouts of heads, bodies and idle connections, and the connection cap.
  ConnectionLimits limits;
  // The largest bodies taken (413 beyond; uploads are limited by the user's upload size instead and
  // streamed to disk). Requests that carry no body (GET, HEAD, DELETE) or lack the credential
  // their endpoint needs may carry at most 64 KiB.
  std::uint64_t max_request_body = 16u << 20;   // JSON and form bodies, held in memory
  std::uint64_t max_control_body = 256u << 20;  // control requests with the right key
  std::uint64_t max_metrics_body = 16u << 20;   // a metrics batch once inflated
};

struct ServiceCounters {
  std::uint64_t connections = 0;       // TCP connections accepted (refused ones while offline included)
  std::uint64_t tls_handshakes = 0;
  std::uint64_t requests = 0;
  std::uint64_t open_connections = 0;  // connections being served now
  std::uint64_t peak_connections = 0;  // the most served at one time since the start
  std::uint64_t bad_user_agents = 0;   // requests whose User-Agent is not the client's form
  std::uint64_t refused_connections = 0;    // closed at once at the connection cap (none idle)
  std::uint64_t evicted_connections = 0;    // idle ones closed to make room at the cap
  std::uint64_t timed_out_connections = 0;  // closed by a timeout
  std::uint64_t accept_pauses = 0;          // times accepting rested for lack of descriptors
};

// True when `user_agent` has the client's form "<product>/<version>;<OS name>/<release>;
// <processor>/<64bit|32bit>" (the processor identification may be empty).
bool is_client_user_agent(std::string_view user_agent, std::string_view product);

class LocalService {
 public:
  explicit LocalService(LocalServiceOptions options = {});
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  void start();
  void stop();

  std::uint16_t port() const;
  std::string base_url() const;    // "https://127.0.0.1:P/"
  std::string api_url() const;     // base + "2.0/"
  std::string upload_url() const;  // base + "api/2.0/"
  std::string ca_certificate_pem() const;
  // The CA file in the data folder (empty without one); write_ca_file puts it anywhere.
  std::filesystem::path ca_file() const;
  void write_ca_file(const std::filesystem::path& path) const;
  std::string control_key() const;

  // The state itself, for anything the helpers below do not cover.
  ServiceState& state();

  // ---- accounts
  Id add_user(const std::string& login, const std::string& password, const std::string& name = "");
  Id user_id(const std::string& login);
  TokenGrant issue_tokens(const std::string& login, const std::string& client_id = kDefaultClientId);
  void expire_access_token(const std::string& token);
  void expire_access_tokens(const std::string& login);
  void set_device_pinning(const std::string& login, bool enabled, int max_devices = 0);
  // The next authorize page redirects at once with a code for `login` (empty: show the form again).
  void auto_approve(const std::string& login);
  // The next authorize requests redirect with this error (empty: none).
  void set_authorize_error(const std::string& code, const std::string& description = "");

  // ---- changes made "as another user" (any user: the events reach every user who sees the item)
  nlohmann::json create_folder(Id actor, Id parent, const std::string& name);
  nlohmann::json upload_file(Id actor, Id parent, const std::string& name, const std::string& content);
  nlohmann::json upload_version(Id actor, Id file, const std::string& content);
  nlohmann::json rename(Id actor, Id item, const std::string& new_name);
  nlohmann::json move(Id actor, Id item, Id new_parent);
  void trash(Id actor, Id item);
  void restore(Id actor, Id item);
  void purge(Id actor, Id item);
  void lock(Id actor, Id file, bool prevent_download = false);
  void unlock(Id actor, Id file);
  nlohmann::json share(Id actor, Id item);
  Id collaborate(Id owner, Id folder, Id user, const std::string& role = "editor",
                 const std::string& status = "accepted");
  void set_sync_state(Id user, Id folder, const std::string& state);
  std::optional<Id> find(Id user, const std::string& path);

  // ---- event feed and notifier
  void append_control_entry(Id user, const std::string& start_time, std::int64_t window_seconds);
  // Appends `entry` to the feed of `user` as it is (in the sync stream unless told otherwise).
  void append_raw_entry(Id user, const nlohmann::json& entry, bool in_sync = true);
  void declare_out_of_date();
  void set_notifier_mode(NotifierMode mode);
  void set_reconnect_after(std::chrono::milliseconds delay);
  std::size_t waiting_long_polls() const;

  // ---- uploads
  // The host name in the upload addresses that preflights hand out from now on (empty: the
  // listening address). The certificate also names every host under "quarn.localhost" and
  // "elsewhere.localhost", which resolve to the loopback address.
  void set_upload_host(std::string host);

  // ---- the full listing's paging
  void set_listing_options(ListingOptions options);

  // ---- faults, connectivity, observation
  int add_fault(FaultRule rule);
  void remove_fault(int id);
  void clear_faults();
  // Answers kept by rules with `hold`, and their release (in the order they were kept).
  std::size_t held_answers() const;
  std::size_t release_held_answers(std::size_t at_most = SIZE_MAX);
  void go_offline();
  void go_online();
  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  bool wait_for_request(const std::function<bool(const LoggedRequest&)>& predicate,
                        std::chrono::milliseconds timeout) const;
  ServiceCounters counters() const;
  std::vector<nlohmann::json> metric_batches() const;  // each a decoded JSON array

  // ---- application data
  void set_releases(std::vector<Release> releases);
  // The block of apps/me/settings ("client_settings_v1"."<client_id>") whose members win over the
  // defaults for that client; "default" merges into the defaults themselves. A null removes it.
  void set_client_settings(const std::string& client_id, nlohmann::json overrides);
  nlohmann::json application_settings();  // the whole answer of apps/me/settings
  // Serves `bytes` without authentication; returns its URL.
  std::string add_download(const std::string& name, std::string bytes);

  struct Impl;  // defined in local_service_impl.h

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::local_service
