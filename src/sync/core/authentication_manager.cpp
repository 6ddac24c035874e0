/*
 * Tracks a ready or failed authentication status per side and announces each setting of it.
 * Failure reports and changes of a credentials key both end in `Shared::set_status`, which records
 * the status, queues a notification and then dispatches. The settings callbacks reach the state
 * through a weak pointer, so they do not keep it alive.
 */
#include "sync/core/authentication_manager.h"

#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "util/status_change_notifications.h"

namespace quarn {

AuthenticationManager::AuthenticationManager(const std::map<std::string, ConfigChangeSource*>& fs_configs,
                                             const std::map<std::string, std::string>& fs_authentication_config_keys,
                                             std::shared_ptr<StatusNotificationDispatcher> dispatcher)
    : shared_(std::make_shared<Shared>()) {
  shared_->dispatcher = dispatcher ? std::move(dispatcher) : StatusNotificationDispatcher::shared();
  // Both maps are filled before any subscription is made, because a callback may run from then on
  // and reads `adapter_by_config_name` without the mutex.
  for (const auto& [fs_adapter_id, config] : fs_configs) {
    shared_->statuses[fs_adapter_id] = AuthenticationStatus::AUTH_READY;
    if (config != nullptr) shared_->adapter_by_config_name[config->name()] = fs_adapter_id;
  }
  std::weak_ptr<Shared> weak = shared_;
  for (const auto& [fs_adapter_id, config] : fs_configs) {
    auto key = fs_authentication_config_keys.find(fs_adapter_id);
    // A side without settings or a credentials key gets no subscription; it still has a status,
    // but no settings change resets it.
    if (config == nullptr || key == fs_authentication_config_keys.end() || key->second.empty()) continue;
    subscriptions_.push_back(config->subscribe_for_configuration_change(
        key->second, [weak](const std::string& config_name, const std::string&, const nlohmann::json&) {
          // Fails once the manager's state is gone, so a late callback does nothing.
          auto shared = weak.lock();
          if (!shared) return;
          auto adapter = shared->adapter_by_config_name.find(config_name);
          if (adapter != shared->adapter_by_config_name.end()) {
            // Any reported change of the key counts, as the new value is not looked at; the token
            // in the notification is empty.
            shared->set_status(adapter->second, AuthenticationStatus::AUTH_READY, {});
          }
        }));
  }
}

void AuthenticationManager::notify_authentication_failed(const std::string& fs_adapter_id,
                                                         const std::string& failed_access_token) {
  shared_->set_status(fs_adapter_id, AuthenticationStatus::AUTH_FAILED, failed_access_token);
}

std::string_view AuthenticationManager::authentication_status(const std::string& fs_adapter_id) const {
  std::lock_guard guard(shared_->mutex);
  auto found = shared_->statuses.find(fs_adapter_id);
  return found == shared_->statuses.end() ? AuthenticationStatus::AUTH_READY : found->second;
}

void AuthenticationManager::Shared::set_status(const std::string& fs_adapter_id, std::string_view status,
                                               const std::string& access_token) {
  {
    std::lock_guard guard(mutex);
    const bool failed = status == AuthenticationStatus::AUTH_FAILED;
    QLOG_INFO("{} authentication status is {}.{}", get_upper_adapter_name(fs_adapter_id), status,
              failed ? "  Waiting for re-authentication." : "");
    // The map holds a view, not a copy, so `status` must refer to text that outlives it, as the
    // AuthenticationStatus constants do.
    statuses[fs_adapter_id] = status;
    // Queued under the same lock that sets the status, so two threads cannot queue their
    // notifications in the opposite order to their settings.
    dispatcher->enqueue(
        std::make_shared<AuthenticationStatusChangedNotification>(fs_adapter_id, status, access_token));
  }
  // Outside the lock, so a handler may call back into the manager without deadlock.
  dispatcher->dispatch();
}

}  // namespace quarn
