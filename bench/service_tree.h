// What an account of the loopback service holds, for the benches that upload to it: its files below
// its root with their sizes, and the purge of them all (repetitions of large uploads would fill the
// disk).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_service/local_service.h"
#include "local_service/service_state.h"

namespace quarn::bench {

struct ServiceChild {
  local_service::Id id = 0;
  bool folder = false;
  std::string name;
  std::int64_t size = 0;
};

// The folder's children as the account sees them, read page by page through the listing, which
// holds the service's lock (the item store's children_of does not: called beside the service's
// own requests it would share its database connection unguarded).
inline std::vector<ServiceChild> service_children(local_service::LocalService& service, local_service::Id user,
                                                  local_service::Id folder) {
  std::vector<ServiceChild> children;
  const local_service::FieldSet fields(std::set<std::string>{"type", "id", "name", "size"});
  for (std::int64_t offset = 0;;) {
    const nlohmann::json page = service.state().items().folder_items_json(user, folder, fields, offset, 1000);
    const auto& entries = page.at("entries");
    for (const auto& entry : entries) {
      children.push_back({std::stoll(entry.at("id").get<std::string>()), entry.at("type") == "folder",
                          entry.at("name").get<std::string>(), entry.value("size", std::int64_t{0})});
    }
    offset += static_cast<std::int64_t>(entries.size());
    if (entries.empty() || offset >= page.at("total_count").get<std::int64_t>()) break;
  }
  return children;
}

// The account's files below its root (path relative to the root, size).
inline std::map<std::string, std::int64_t> cloud_files(local_service::LocalService& service, local_service::Id user) {
  std::map<std::string, std::int64_t> files;
  std::vector<std::pair<local_service::Id, std::string>> folders{{local_service::kRootId, ""}};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto [parent, prefix] = folders[i];
    for (const ServiceChild& child : service_children(service, user, parent)) {
      const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
      if (child.folder) {
        folders.emplace_back(child.id, path);
      } else {
        files[path] = child.size;
      }
    }
  }
  return files;
}

// Removes the account's files for good.
inline void purge_files(local_service::LocalService& service, local_service::Id user) {
  std::vector<local_service::Id> folders{local_service::kRootId};
  std::vector<local_service::Id> files;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    for (const ServiceChild& child : service_children(service, user, folders[i])) {
      (child.folder ? folders : files).push_back(child.id);
    }
  }
  for (const local_service::Id file : files) service.purge(user, file);
}

}  // namespace quarn::bench
