#include "local_service/notifier.h"

#include <utility>

namespace quarn::local_service {

Notifier::Notifier(Scheduler scheduler, PositionCheck check, std::chrono::milliseconds reconnect_after)
    : scheduler_(std::move(scheduler)), check_(std::move(check)), reconnect_after_(reconnect_after) {}

HttpResponse Notifier::message(const std::string& word) { return HttpResponse::json(200, json{{"message", word}}); }

void Notifier::poll(Id user, const std::string& stream_type, std::int64_t position,
                    const std::shared_ptr<ReplyChannel>& reply) {
  NotifierMode mode = this->mode();
  if (mode == NotifierMode::reconnect) return reply->send(message("reconnect"));
  if (mode == NotifierMode::out_of_date) return reply->send(message("out_of_date"));

  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    waiters_.emplace(id, Waiter{user, stream_type, position, reply, nullptr});
  }
  reply->set_abandon_handler([this, id] { take(id); });
  // Registered first and checked second, so that an event appended meanwhile is not missed.
  PositionState state = check_(user, stream_type, position);
  if (state == PositionState::out_of_date) return answer(id, "out_of_date");
  if (state == PositionState::has_events && mode == NotifierMode::normal) return answer(id, "new_change");
  if (mode != NotifierMode::never_answer) arm_timer(id);
}

void Notifier::arm_timer(std::uint64_t id) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    // The never-answer mode may have begun since the caller read the mode.
    if (it == waiters_.end() || it->second.cancel_timer || mode_ == NotifierMode::never_answer) return;
    delay = reconnect_after_;
  }
  auto cancel = scheduler_(delay, [this, id] {
    {
      // A timer that was already running when the never-answer mode began stays silent; the
      // poll gets a timer again when the mode ends.
      std::lock_guard lock(mutex_);
      auto it = waiters_.find(id);
      if (it == waiters_.end()) return;
      if (mode_ == NotifierMode::never_answer) {
        it->second.cancel_timer = nullptr;
        return;
      }
    }
    answer(id, "reconnect");
  });
  bool gone = false;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) gone = true;
    else it->second.cancel_timer = cancel;
  }
  if (gone) cancel();
}

std::optional<Notifier::Waiter> Notifier::take(std::uint64_t id) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return std::nullopt;
    waiter = std::move(it->second);
    waiters_.erase(it);
  }
  if (waiter->cancel_timer) waiter->cancel_timer();
  return waiter;
}

void Notifier::answer(std::uint64_t id, const std::string& word) {
  if (auto waiter = take(id)) waiter->reply->send(message(word));
}

void Notifier::on_events(const std::vector<EventNotice>& notices) {
  std::vector<std::uint64_t> ready;
  std::vector<std::pair<std::uint64_t, Waiter>> others;
  {
    std::lock_guard lock(mutex_);
    if (mode_ != NotifierMode::normal) return;
    for (const auto& [id, w] : waiters_) {
      bool woken = false;
      for (const auto& n : notices) {
        if (n.user_id == w.user && n.position > w.position && (w.stream_type == "all" || n.in_sync_stream)) {
          woken = true;
          break;
        }
      }
      if (woken) ready.push_back(id);
      else others.emplace_back(id, Waiter{w.user, w.stream_type, w.position, nullptr, nullptr});
    }
  }
  for (auto id : ready) answer(id, "new_change");
  // A feed that keeps only so many positions may have dropped the ones other polls wait at.
  for (const auto& [id, w] : others) {
    if (check_(w.user, w.stream_type, w.position) == PositionState::out_of_date) answer(id, "out_of_date");
  }
}

void Notifier::set_mode(NotifierMode mode) {
  {
    std::lock_guard lock(mutex_);
    mode_ = mode;
  }
  recheck();
}

void Notifier::disarm_timers() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, w] : waiters_) {
      if (w.cancel_timer) cancels.push_back(std::exchange(w.cancel_timer, nullptr));
    }
  }
  for (auto& cancel : cancels) cancel();
}

void Notifier::recheck() {
  std::vector<std::pair<std::uint64_t, Waiter>> snapshot;
  NotifierMode mode;
  {
    std::lock_guard lock(mutex_);
    mode = mode_;
    for (const auto& [id, w] : waiters_) snapshot.emplace_back(id, Waiter{w.user, w.stream_type, w.position, w.reply, nullptr});
  }
  if (mode == NotifierMode::never_answer) return disarm_timers();
  for (const auto& [id, w] : snapshot) {
    if (mode == NotifierMode::reconnect) {
      answer(id, "reconnect");
    } else if (mode == NotifierMode::out_of_date) {
      answer(id, "out_of_date");
    } else if (mode == NotifierMode::normal) {
      PositionState state = check_(w.user, w.stream_type, w.position);
      if (state == PositionState::has_events) answer(id, "new_change");
      else if (state == PositionState::out_of_date) answer(id, "out_of_date");
      else arm_timer(id);  // a poll held without a timer gets one again
    } else if (mode == NotifierMode::hold) {
      if (check_(w.user, w.stream_type, w.position) == PositionState::out_of_date) answer(id, "out_of_date");
      else arm_timer(id);
    }
  }
}

NotifierMode Notifier::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void Notifier::set_reconnect_after(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  reconnect_after_ = delay;
}

std::size_t Notifier::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void Notifier::cancel_all() {
  std::map<std::uint64_t, Waiter> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(waiters_);
  }
  for (auto& [id, w] : all) {
    if (w.cancel_timer) w.cancel_timer();
  }
}

}  // namespace quarn::local_service
