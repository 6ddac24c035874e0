// What an account of the loopback service holds, for the benches that upload to it: its files below
// its root with their sizes, and the purge of them all (repetitions of large uploads would fill the
// disk).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "local_service/local_service.h"
#include "local_service/service_state.h"

namespace quarn::bench {

// The account's files below its root (path relative to the root, size).
inline std::map<std::string, std::int64_t> cloud_files(local_service::LocalService& service, local_service::Id user) {
  std::map<std::string, std::int64_t> files;
  auto& items = service.state().items();
  std::vector<std::pair<local_service::Id, std::string>> folders{{local_service::kRootId, ""}};
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto [parent, prefix] = folders[i];
    for (const auto& child : items.children_of(user, parent)) {
      const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
      if (child.type == "folder") {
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
  auto& items = service.state().items();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    for (const auto& child : items.children_of(user, folders[i])) {
      (child.type == "folder" ? folders : files).push_back(child.id);
    }
  }
  for (const local_service::Id file : files) service.purge(user, file);
}

}  // namespace quarn::bench
