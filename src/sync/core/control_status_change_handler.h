// The soft pause of an engine component (the execution controller, the monitors): a set of reasons
// to be paused, each an (adapter id, reason) pair, filled and emptied by the communication and
// authentication notifications of the sides and by the component's own reasons (the execution
// controller's "CONTROLLER_PAUSE"). The component pauses on the first reason and resumes when the
// last one is withdrawn, each edge once.
//
// A component derives from this class, passes its class name (the subscriber name and the name in
// the log), and implements the two acts:
//   on_soft_pause()   the set has just become non-empty
//   on_soft_resume()  the set has just become empty
// `subscribe_for_status_changes` subscribes the status handler to CommunicationStatusChanged- and
// AuthenticationStatusChangedNotification (or one of them); a notification without adapter id counts as the
// default adapter's, so a client-wide OFFLINE is withdrawn by the default side's ONLINE. Resumes
// pair up by reason: AUTH_READY withdraws AUTH_FAILED, ONLINE withdraws OFFLINE, any other reason
// withdraws the equal one.
//
// Threads: the status handler runs on the posting thread inside the notification center; the
// component's own reasons come from its control thread. One mutex, `state_->mutex`, guards the
// set and the "was paused" flag and is held across "register, test the edge, act", so that an
// interleaved pause and resume always leave the component paused exactly while a reason is
// recorded. It lies below the notification center's lock and above what the acts take (the
// executors' admission counter); the acts must not post notifications or wait for other threads.
// The component calls `unsubscribe_from_status_changes` before its own members go (its destructor
// or its stop); after that returns no handler runs on it, and the base's destructor does it too.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/notification_center.h"

namespace quarn {

// The notification classes the status handler may subscribe to.
enum class StatusNotificationType { COMMUNICATION, AUTHENTICATION };

class ControlStatusChangeHandler {
 public:
  using PauseReason = std::pair<std::string, std::string>;  // (adapter id, reason)

  virtual ~ControlStatusChangeHandler();
  ControlStatusChangeHandler(const ControlStatusChangeHandler&) = delete;
  ControlStatusChangeHandler& operator=(const ControlStatusChangeHandler&) = delete;

  // Stores the default adapter id and subscribes the status handler to each given notification class
  // (CommunicationStatusChanged-, AuthenticationStatusChangedNotification).
  void subscribe_for_status_changes(std::string default_adapter_id,
                                    const std::vector<StatusNotificationType>& notification_types = {
                                        StatusNotificationType::COMMUNICATION, StatusNotificationType::AUTHENTICATION});
  // The reverse; waits for a handler running on another thread to end.
  void unsubscribe_from_status_changes();

  // Records a reason (an empty adapter id: the default adapter); pauses on the first one.
  void register_pause(std::string_view fs_adapter_id, std::string_view reason);
  // Withdraws the reason that `status` resolves; resumes when none is left.
  void register_resume(std::string_view fs_adapter_id, std::string_view status);

  // The recorded reasons, in the order they were recorded.
  std::vector<PauseReason> paused_adapters() const;
  bool is_soft_paused() const;

 protected:
  explicit ControlStatusChangeHandler(std::string class_name);

  // The acts, run under the bookkeeping mutex.
  virtual void on_soft_pause() = 0;
  virtual void on_soft_resume() = 0;

 private:
  // What the subscriptions' callbacks reach: they find the owner gone once it unsubscribed.
  struct State {
    std::mutex mutex;
    ControlStatusChangeHandler* owner = nullptr;  // guarded by mutex
    std::string default_adapter_id;              // guarded by mutex
    std::vector<PauseReason> reasons;            // guarded by mutex
    bool was_paused = false;                     // guarded by mutex
  };

  static void handle_status(const std::shared_ptr<State>& state, const std::string& fs_adapter_id,
                            std::string_view status);
  void register_pause_locked(State& state, std::string_view fs_adapter_id, std::string_view reason);
  void register_resume_locked(State& state, std::string_view fs_adapter_id, std::string_view status);

  const std::string class_name_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex subscription_mutex_;  // guards the two subscriptions; taken before state_->mutex
  std::vector<Subscription> subscriptions_;
};

}  // namespace quarn
