// The application data the service hands to clients: the releases of the client program per
// platform and the application settings. Kept in the state's meta table.
//
// A store of ServiceState; any thread may call any member (each takes the state's mutex).
#pragma once

#include <string>
#include <vector>

#include "local_service/service_types.h"
#include "local_service/state_core.h"

namespace quarn::local_service {

class AppDataStore : public StoreBase {
 public:
  explicit AppDataStore(StateCore& core) : StoreBase(core) {}

  void set_releases(std::vector<Release> releases);
  // {"total_count", "entries"}: the releases of `platform` newer than `version_after` (all when
  // empty), newest first.
  json versions_json(const std::string& version_after, const std::string& platform);
  void set_app_settings(json settings);
  json app_settings();
};

}  // namespace quarn::local_service
