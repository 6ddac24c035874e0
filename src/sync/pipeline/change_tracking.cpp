/*
 * Ends the tracking of a change and tells the listener registered for its adapter, if there is
 * one. Listeners sit in a process-wide map keyed by adapter id, and each registration holds a
 * token that identifies its own entry. Ending a change stops the tracker first, then looks the
 * listener up under the mutex and calls it after the mutex is released.
 */
#include "sync/pipeline/change_tracking.h"

#include <map>
#include <mutex>

#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_status_tracker.h"
#include "util/lock_rank.h"

namespace quarn {

namespace {

struct Listener {
  EndedChangeListener listener;
};

struct Registry {
  RankedMutex mutex{LockLevel::leaf};
  std::map<std::string, std::shared_ptr<const Listener>, std::less<>> listeners;  // guarded by mutex
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: monitors may end after statics
  return *instance;
}

}  // namespace

EndedChangesRegistration& EndedChangesRegistration::operator=(EndedChangesRegistration&& other) noexcept {
  if (this != &other) {
    // Gives up the old entry before taking over the other's. Moving leaves the other token null,
    // so its destructor removes nothing.
    reset();
    adapter_id_ = std::move(other.adapter_id_);
    token_ = std::move(other.token_);
  }
  return *this;
}

void EndedChangesRegistration::reset() {
  if (!token_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto found = r.listeners.find(adapter_id_);
  // The token must match, because a newer listener may have taken this adapter id. When a
  // registration is assigned a fresh one for the same id, the new listener is already in the map
  // and the old token leaves it there.
  if (found != r.listeners.end() && found->second.get() == token_.get()) r.listeners.erase(found);
  token_.reset();
}

EndedChangesRegistration listen_for_ended_changes(std::string adapter_id, EndedChangeListener listener) {
  auto entry = std::make_shared<const Listener>(Listener{std::move(listener)});
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.listeners[adapter_id] = entry;
  }
  return EndedChangesRegistration(std::move(adapter_id), std::move(entry));
}

void end_change_tracking(std::string_view adapter_id, const TrackingNumber& tracking_number,
                         const NativeState& native_state, int item_sync_status, std::string_view item_status_reason) {
  ItemStatusTracker::get_shared_instance().stop_tracking(tracking_number, native_state, adapter_id, item_sync_status,
                                                         item_status_reason);
  // This shared copy keeps the listener alive during the call even if its registration ends
  // meanwhile.
  std::shared_ptr<const Listener> listener;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.listeners.find(adapter_id); found != r.listeners.end()) listener = found->second;
  }
  if (listener && listener->listener) listener->listener(tracking_number);
}

void end_failed_change_tracking(std::string_view adapter_id, const TrackingNumber& tracking_number,
                                const NativeState& native_state, std::string_view failure) {
  QLOG_ERROR("{:>}: the change {} of {} could not be handled and becomes a problem item: {}",
             get_adapter_name(adapter_id), tracking_number, native_state.to_string(), failure);
  end_change_tracking(adapter_id, tracking_number, native_state, ItemSyncStatus::PROBLEM,
                      ItemStatusReason::UNEXPECTED_ERROR);
}

}  // namespace quarn
