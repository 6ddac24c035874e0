// The long-poll notifier: holds each /subscribe and /check request open (no thread each) until
// events arrive past its stream position ("new_change"), its reconnect time passes ("reconnect"),
// or its connection closes. Scripted modes hold, refuse or never answer polls. Any thread may call
// any member; mutex_ guards the waiters and the mode. Answers are sent after mutex_ is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local_service/http_message.h"
#include "local_service/service_state.h"

namespace quarn::local_service {

enum class NotifierMode {
  normal,        // new_change as soon as events exist, reconnect after the reconnect time
  hold,          // never new_change (reconnect still comes); waiting polls are re-checked when released
  reconnect,     // every poll answers reconnect at once
  out_of_date,   // every poll answers out_of_date at once
  never_answer,  // polls stay open until the client gives up (no reconnect either)
};

class Notifier {
 public:
  using Scheduler = std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)>;
  using PositionCheck = std::function<PositionState(Id user, const std::string& stream_type, std::int64_t position)>;

  Notifier(Scheduler scheduler, PositionCheck check, std::chrono::milliseconds reconnect_after);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Answers the poll of `user` at `position` now or later through `reply`.
  void poll(Id user, const std::string& stream_type, std::int64_t position, const std::shared_ptr<ReplyChannel>& reply);
  void on_events(const std::vector<EventNotice>& notices);
  // Looks at every waiting poll again, as if it had just arrived (after positions became out of
  // date, or a mode change).
  void recheck();
  void set_mode(NotifierMode mode);
  NotifierMode mode() const;
  void set_reconnect_after(std::chrono::milliseconds delay);
  std::size_t waiting() const;
  // Answers nothing more: every waiting poll is dropped (used when the service stops).
  void cancel_all();

  static HttpResponse message(const std::string& word);

 private:
  struct Waiter {
    Id user = 0;
    std::string stream_type;
    std::int64_t position = 0;
    std::shared_ptr<ReplyChannel> reply;
    std::function<void()> cancel_timer;
  };
  // Removes the waiter and returns it, or nothing when someone else already answered it.
  std::optional<Waiter> take(std::uint64_t id);
  void answer(std::uint64_t id, const std::string& word);
  void arm_timer(std::uint64_t id);
  void disarm_timers();

  Scheduler scheduler_;
  PositionCheck check_;
  mutable std::mutex mutex_;  // guards everything below
  std::chrono::milliseconds reconnect_after_;
  NotifierMode mode_ = NotifierMode::normal;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Waiter> waiters_;
};

}  // namespace quarn::local_service
