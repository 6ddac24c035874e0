// The authentication manager: keeps each side's authentication status. The cloud side's server API
// reports a refused access token (`notify_authentication_failed`); a change of the side's
// credentials key in its settings ("quarn_auth_token" on the cloud side) makes it ready again.
// Every status set posts an AuthenticationStatusChangedNotification, also when the status is
// unchanged (each refusal is announced, so that the session is renewed).
//
// Built by the engine assembly with each side's settings object; lives as long as the engine. The
// settings subscriptions are members, released before the manager's state.
//
// Threads: any thread may report, also from inside a notification handler. `Shared::mutex` (level
// of the authentication manager lock) guards the statuses and is held only to set one and queue
// its notification; the notification is posted after the mutex is released through the shared
// serial dispatcher, so AUTH_FAILED and AUTH_READY reach the handlers in the order they were set.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sync/core/config_change_source.h"
#include "sync/core/status_notification_dispatcher.h"

namespace quarn {

class AuthenticationManager {
 public:
  // `fs_configs`: adapter id -> the side's settings; `fs_authentication_config_keys`: adapter id ->
  // the key that holds the side's credentials (an empty or missing key: none). Every side starts
  // AUTH_READY. The settings objects must outlive the manager.
  AuthenticationManager(const std::map<std::string, ConfigChangeSource*>& fs_configs,
                        const std::map<std::string, std::string>& fs_authentication_config_keys,
                        std::shared_ptr<StatusNotificationDispatcher> dispatcher = nullptr);
  AuthenticationManager(const AuthenticationManager&) = delete;
  AuthenticationManager& operator=(const AuthenticationManager&) = delete;

  // Sets AUTH_FAILED with the refused token.
  void notify_authentication_failed(const std::string& fs_adapter_id, const std::string& failed_access_token);
  // The side's status (AUTH_READY for a side it does not know).
  std::string_view authentication_status(const std::string& fs_adapter_id) const;

 private:
  struct Shared {
    std::shared_ptr<StatusNotificationDispatcher> dispatcher;
    std::map<std::string, std::string> adapter_by_config_name;  // fixed after construction
    mutable std::mutex mutex;
    std::map<std::string, std::string_view> statuses;  // guarded by mutex

    void set_status(const std::string& fs_adapter_id, std::string_view status, const std::string& access_token);
  };

  const std::shared_ptr<Shared> shared_;
  std::vector<ConfigChangeSubscription> subscriptions_;  // declared last: released first
};

}  // namespace quarn
