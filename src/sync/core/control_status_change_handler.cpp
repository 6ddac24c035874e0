/*
 * Folds status notifications and the component's own calls into one list of (adapter id, reason)
 * pairs and runs the pause or resume act when that list gains its first entry or loses its last.
 * Both ways in end in the same two `_locked` methods, which expect the state's mutex to be held
 * already. The notification callbacks hold the shared state instead of the handler and reach the
 * handler through the owner pointer, which subscribing sets and unsubscribing clears.
 */
#include "sync/core/control_status_change_handler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "log/log.h"
#include "sync/core/adapter_id.h"
#include "util/status_change_notifications.h"

namespace quarn {
namespace {

std::string pairs_text(const std::vector<ControlStatusChangeHandler::PauseReason>& reasons) {
  std::vector<std::string> pairs;
  pairs.reserve(reasons.size());
  for (const auto& [adapter_id, reason] : reasons) pairs.push_back(fmt::format("('{}', '{}')", adapter_id, reason));
  return fmt::format("[{}]", fmt::join(pairs, ", "));
}

// The reason that a resume with `status` withdraws.
std::string_view reason_withdrawn_by(std::string_view status) {
  if (status == AuthenticationStatus::AUTH_READY) return AuthenticationStatus::AUTH_FAILED;
  if (status == CommunicationStatus::ONLINE) return CommunicationStatus::OFFLINE;
  return status;
}

}  // namespace

ControlStatusChangeHandler::ControlStatusChangeHandler(std::string class_name) : class_name_(std::move(class_name)) {}

// When this runs the derived part is already destroyed, and the acts are pure virtual here. That
// is why a component unsubscribes earlier itself; this call then finds no subscriptions left.
ControlStatusChangeHandler::~ControlStatusChangeHandler() { unsubscribe_from_status_changes(); }

void ControlStatusChangeHandler::subscribe_for_status_changes(
    std::string default_adapter_id, const std::vector<StatusNotificationType>& notification_types) {
  std::lock_guard subscriptions_guard(subscription_mutex_);
  {
    // The owner is set before the first subscription, so a notification that arrives during the
    // loop below is handled and not dropped. The mutex is released before the center is called,
    // because handlers take it while inside the center and the opposite order could deadlock.
    std::lock_guard guard(state_->mutex);
    state_->owner = this;
    state_->default_adapter_id = std::move(default_adapter_id);
  }
  // A repeated call renews the owner and the default adapter id but keeps the existing
  // subscriptions, whatever `notification_types` says. Pairs recorded earlier keep the adapter id
  // they were stored with.
  if (!subscriptions_.empty()) return;
  auto& center = NotificationCenter::get_shared_instance();
  std::shared_ptr<State> state = state_;
  for (StatusNotificationType type : notification_types) {
    if (type == StatusNotificationType::COMMUNICATION) {
      subscriptions_.push_back(center.subscribe<CommunicationStatusChangedNotification>(
          class_name_, [state](const CommunicationStatusChangedNotification& notification) {
            handle_status(state, notification.fs_adapter_id(), notification.status());
          }));
    } else {
      subscriptions_.push_back(center.subscribe<AuthenticationStatusChangedNotification>(
          class_name_, [state](const AuthenticationStatusChangedNotification& notification) {
            handle_status(state, notification.fs_adapter_id(), notification.status());
          }));
    }
  }
}

void ControlStatusChangeHandler::unsubscribe_from_status_changes() {
  std::lock_guard subscriptions_guard(subscription_mutex_);
  auto& center = NotificationCenter::get_shared_instance();
  for (const auto& subscription : subscriptions_) center.unsubscribe(class_name_, subscription);
  subscriptions_.clear();
  std::lock_guard guard(state_->mutex);  // waits for a handler under way
  // Only the owner is cleared. The reasons and `was_paused` stay, so a paused component remains
  // paused, and a later subscription carries on from the same list.
  state_->owner = nullptr;
}

void ControlStatusChangeHandler::handle_status(const std::shared_ptr<State>& state, const std::string& fs_adapter_id,
                                               std::string_view status) {
  std::lock_guard guard(state->mutex);
  ControlStatusChangeHandler* owner = state->owner;
  // A callback may already be on its way when the subscription is removed; it then finds no owner
  // and leaves the list as it is.
  if (owner == nullptr) return;
  std::string_view word;
  if (should_resume_on_status(status)) {
    owner->register_resume_locked(*state, fs_adapter_id, status);
    word = "resume";
  } else if (should_pause_on_status(status)) {
    owner->register_pause_locked(*state, fs_adapter_id, status);
    word = "pause";
  } else {
    return;
  }
  const std::string& adapter_id = fs_adapter_id.empty() ? state->default_adapter_id : fs_adapter_id;
  QLOG_INFO("Soft {} of {} due to {} {}.  (paused adapters: {})", word, owner->class_name_,
            get_adapter_name(adapter_id), status, pairs_text(state->reasons));
}

void ControlStatusChangeHandler::register_pause(std::string_view fs_adapter_id, std::string_view reason) {
  std::lock_guard guard(state_->mutex);
  register_pause_locked(*state_, fs_adapter_id, reason);
}

void ControlStatusChangeHandler::register_resume(std::string_view fs_adapter_id, std::string_view status) {
  std::lock_guard guard(state_->mutex);
  register_resume_locked(*state_, fs_adapter_id, status);
}

void ControlStatusChangeHandler::register_pause_locked(State& state, std::string_view fs_adapter_id,
                                                       std::string_view reason) {
  PauseReason pair(fs_adapter_id.empty() ? state.default_adapter_id : std::string(fs_adapter_id), std::string(reason));
  // A pair is stored once however often it is reported, so two OFFLINE reports of one adapter are
  // withdrawn by a single ONLINE.
  if (std::find(state.reasons.begin(), state.reasons.end(), pair) != state.reasons.end()) {
    QLOG_INFO(
        "Appending to paused adapter list, (fs_adapter_id, pause_reason): ({}, {}) already exists. Paused adapter "
        "list: {},",
        pair.first, pair.second, pairs_text(state.reasons));
  } else {
    state.reasons.push_back(std::move(pair));
  }
  // The flag is set only after the act returns. If `on_soft_pause` throws, the reason stays
  // recorded and the next registration tries the act again, even one that repeats a known pair.
  if (!state.was_paused && !state.reasons.empty()) {
    on_soft_pause();
    state.was_paused = true;
  }
}

void ControlStatusChangeHandler::register_resume_locked(State& state, std::string_view fs_adapter_id,
                                                        std::string_view status) {
  // With (a, OFFLINE) and (a, AUTH_FAILED) recorded, ONLINE for a is looked up as (a, OFFLINE) and
  // leaves one pair, so the component stays paused; AUTH_READY then removes the other and resumes
  // it.
  PauseReason pair(fs_adapter_id.empty() ? state.default_adapter_id : std::string(fs_adapter_id),
                   std::string(reason_withdrawn_by(status)));
  auto found = std::find(state.reasons.begin(), state.reasons.end(), pair);
  if (found == state.reasons.end()) {
    QLOG_INFO(
        "Removing from paused adapter list, (fs_adapter_id, pause_reason): ({}, {}) does not exist. Paused adapter "
        "list: {},",
        pair.first, pair.second, pairs_text(state.reasons));
  } else {
    state.reasons.erase(found);
  }
  // Testing the flag as well as the empty list keeps an unmatched resume from running the act on a
  // component that was not paused.
  if (state.was_paused && state.reasons.empty()) {
    on_soft_resume();
    state.was_paused = false;
  }
}

std::vector<ControlStatusChangeHandler::PauseReason> ControlStatusChangeHandler::paused_adapters() const {
  std::lock_guard guard(state_->mutex);
  return state_->reasons;
}

bool ControlStatusChangeHandler::is_soft_paused() const {
  std::lock_guard guard(state_->mutex);
  return state_->was_paused;
}

}  // namespace quarn
