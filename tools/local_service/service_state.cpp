#include "local_service/service_state.h"

#include "local_service/service_state_internal.h"
#include "local_service/util.h"

namespace quarn::local_service {

Id parse_id(const std::string& text) {
  auto value = parse_int(text);
  if (!value || *value < 0) throw not_found("Not Found: " + text);
  return *value;
}

ServiceState::ServiceState(const std::optional<std::filesystem::path>& data_dir, StateOptions options)
    : options_(options) {
  if (data_dir) {
    std::filesystem::create_directories(*data_dir);
    db_ = std::make_unique<Database>((*data_dir / "service.db").string());
    contents_ = std::make_unique<ContentStore>(*data_dir / "contents");
  } else {
    db_ = std::make_unique<Database>(":memory:");
    contents_ = std::make_unique<ContentStore>(std::nullopt);
  }
  std::lock_guard lock(mutex_);
  create_schema();
}

ServiceState::~ServiceState() = default;

void ServiceState::create_schema() {
  db_->exec(R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS clients(client_id TEXT PRIMARY KEY, client_secret TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS enterprises(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY, login TEXT NOT NULL UNIQUE COLLATE NOCASE, name TEXT NOT NULL,
  password_salt TEXT NOT NULL, password_hash TEXT NOT NULL, enterprise_id INTEGER,
  space_amount INTEGER NOT NULL, max_upload_size INTEGER NOT NULL,
  device_pinning INTEGER NOT NULL DEFAULT 0, max_devices INTEGER NOT NULL DEFAULT 0,
  is_service_account INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices(
  user_id INTEGER NOT NULL, device_id TEXT NOT NULL, device_name TEXT, blocked INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(user_id, device_id));
CREATE TABLE IF NOT EXISTS tokens(
  digest TEXT PRIMARY KEY, kind TEXT NOT NULL, user_id INTEGER NOT NULL, client_id TEXT NOT NULL,
  device_id TEXT, redirect_uri TEXT, expires_at INTEGER NOT NULL, used INTEGER NOT NULL DEFAULT 0,
  revoked INTEGER NOT NULL DEFAULT 0, is_application INTEGER NOT NULL DEFAULT 0, pair TEXT);
CREATE INDEX IF NOT EXISTS tokens_pair ON tokens(pair);
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user_id, kind);
CREATE TABLE IF NOT EXISTS items(
  id INTEGER PRIMARY KEY, type TEXT NOT NULL, name TEXT NOT NULL, parent_id INTEGER NOT NULL,
  owner_id INTEGER NOT NULL, status TEXT NOT NULL, trash_root INTEGER, sequence_id INTEGER NOT NULL,
  created_at TEXT NOT NULL, modified_at TEXT NOT NULL, content_created_at TEXT, content_modified_at TEXT,
  trashed_at TEXT, created_by INTEGER NOT NULL, modified_by INTEGER NOT NULL, sha1 TEXT,
  size INTEGER NOT NULL, version_id INTEGER, is_package INTEGER NOT NULL, shared_link TEXT,
  description TEXT NOT NULL, lock_id INTEGER, lock_by INTEGER, lock_at TEXT,
  lock_prevents_download INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS items_parent ON items(parent_id, owner_id);
CREATE TABLE IF NOT EXISTS versions(
  id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL, sha1 TEXT NOT NULL, size INTEGER NOT NULL,
  created_at TEXT NOT NULL, modified_by INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS folder_sync(
  user_id INTEGER NOT NULL, folder_id INTEGER NOT NULL, state TEXT NOT NULL, PRIMARY KEY(user_id, folder_id));
CREATE TABLE IF NOT EXISTS groups(id INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS memberships(
  id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL, user_id INTEGER NOT NULL, UNIQUE(group_id, user_id));
CREATE TABLE IF NOT EXISTS collaborations(
  id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL, accessible_type TEXT NOT NULL, accessible_id INTEGER NOT NULL,
  role TEXT NOT NULL, status TEXT NOT NULL, created_by INTEGER NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS collaborations_item ON collaborations(item_id);
CREATE TABLE IF NOT EXISTS events(
  position INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, in_sync INTEGER NOT NULL, entry TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_user ON events(user_id, position);
CREATE TABLE IF NOT EXISTS channels(id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, stream_type TEXT NOT NULL);
)SQL");
}

Id ServiceState::next_id() {
  Id id = parse_int(meta("next_id", "100001")).value_or(100001);
  set_meta("next_id", std::to_string(id + 1));
  return id;
}

std::string ServiceState::meta(const std::string& key, const std::string& fallback) {
  return db_->scalar_text("SELECT value FROM meta WHERE key = ?", key).value_or(fallback);
}

void ServiceState::set_meta(const std::string& key, const std::string& value) {
  db_->run("INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
           value);
}

void ServiceState::set_base_url(std::string base_url) {
  std::lock_guard lock(mutex_);
  base_url_ = std::move(base_url);
}

std::string ServiceState::base_url() const {
  std::lock_guard lock(mutex_);
  return base_url_;
}

void ServiceState::set_event_listener(std::function<void(const std::vector<EventNotice>&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void ServiceState::set_releases(std::vector<Release> releases) {
  json list = json::array();
  for (const auto& r : releases) {
    list.push_back({{"version_name", r.version_name},
                    {"platform", r.platform},
                    {"download_url", r.download_url},
                    {"checksum", r.checksum ? json(*r.checksum) : json(nullptr)},
                    {"custom_metadata", r.custom_metadata}});
  }
  StateTransaction tx(*this);
  set_meta("releases", list.dump());
  tx.commit();
}

namespace {

// Compares dotted version texts numerically ("4.10.0" > "4.9.3"); missing parts count as 0.
int compare_versions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (start <= v.size()) {
      auto end = v.find('.', start);
      if (end == std::string::npos) end = v.size();
      out.push_back(parse_int(v.substr(start, end - start)).value_or(0));
      start = end + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace

json ServiceState::versions_json(const std::string& version_after, const std::string& platform) {
  std::lock_guard lock(mutex_);
  json releases = json::parse(meta("releases", "[]"));
  json entries = json::array();
  for (const auto& r : releases) {
    if (r.value("platform", "") != platform) continue;
    if (!version_after.empty() && compare_versions(r.value("version_name", ""), version_after) <= 0) continue;
    json entry = {{"type", "app_version"},
                  {"version_name", r["version_name"]},
                  {"download_url", r["download_url"]},
                  {"custom_metadata", r["custom_metadata"]}};
    if (!r["checksum"].is_null()) entry["checksum"] = r["checksum"];
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return compare_versions(a["version_name"].get<std::string>(), b["version_name"].get<std::string>()) > 0;
  });
  return {{"total_count", entries.size()}, {"entries", entries}};
}

void ServiceState::set_app_settings(json settings) {
  StateTransaction tx(*this);
  set_meta("app_settings", settings.dump());
  tx.commit();
}

json ServiceState::app_settings() {
  std::lock_guard lock(mutex_);
  return json::parse(meta("app_settings", "{}"));
}

}  // namespace quarn::local_service
