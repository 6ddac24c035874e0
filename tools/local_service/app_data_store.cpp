/*
 * Keeps the releases and the settings as two JSON texts and builds the version listing from the
 * first. Each setter replaces its whole text inside a StateTransaction that ends with commit,
 * while the readers hold the mutex and parse the text anew on every call. Platform filter, version
 * filter and sorting are applied on reading, so the stored list keeps the order it was given.
 */
#include "local_service/app_data_store.h"

#include <algorithm>

#include "local_service/service_state_internal.h"
#include "local_service/util.h"

namespace quarn::local_service {

void AppDataStore::set_releases(std::vector<Release> releases) {
  json list = json::array();
  for (const auto& r : releases) {
    // A missing checksum is stored as null, so the key is present in every entry and versions_json
    // can test it with is_null.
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
    // With <= an empty text or a trailing dot still yields a last, empty part; a part without a
    // parsed number counts as 0. "4.10" gives {4, 10} and compares equal to "4.10.0".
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

json AppDataStore::versions_json(const std::string& version_after, const std::string& platform) {
  std::lock_guard lock(mutex_);
  json releases = json::parse(meta("releases", "[]"));
  json entries = json::array();
  for (const auto& r : releases) {
    if (r.value("platform", "") != platform) continue;
    // The version equal to version_after is dropped too: after "4.9.3", "4.10.0" stays and "4.9.3"
    // goes.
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

void AppDataStore::set_app_settings(json settings) {
  StateTransaction tx(*this);
  set_meta("app_settings", settings.dump());
  tx.commit();
}

json AppDataStore::app_settings() {
  std::lock_guard lock(mutex_);
  return json::parse(meta("app_settings", "{}"));
}

}  // namespace quarn::local_service
