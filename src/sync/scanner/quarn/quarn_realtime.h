// The long-poll notifier of the event feed: tells the feed when new events wait past a stream
// position, so that the feed is read only when something happened.
//
//   QuarnRealtime realtime(api);
//   auto message = realtime.check_for_new_message(position, /*maximum blocking time=*/600.0);
//   if (message == RealtimeMessage::NEW_CHANGE) ...read the feed...
//
// It asks the service (OPTIONS events, through the facade) for a notification server, subscribes
// there ("/subscribe") with the stream position and then holds one long HTTPS GET at a time
// ("/check" while a subscription stands) until the server answers with a message or the wait
// runs out. A subscription lasts from one NEW_CHANGE to the next: every other outcome closes it,
// and the next wait subscribes anew. Subscribes go through the "realtime" back-off bucket; more
// than the server's "max_retries" consecutive connection failures make the next wait look the
// server up again. Every failure is absorbed: the caller gets no message and calls again.
//
// Pacing: the notifier never loops without a pause. A 200 answer that is not JSON, empty JSON or
// JSON without "message" counts as a connection failure, and every outcome but NEW_CHANGE that
// came back quickly (a failed look-up included) delays the next subscribe by a pause that starts
// at `first_pause` and doubles up to `longest_pause`; a NEW_CHANGE, or a wait that held, sets the
// pause back. A wait that the caller's blocking time ended while the server still held it is
// neither a connection failure nor quick: it held, and sets the pause back too. A pause is a wait
// like the long GET: bounded by the caller's blocking time, ended by return_immediately.
//
// Trust: the notification server's address is used only when it is https (any other scheme
// counts as a failed look-up), and the long poll carries no access token: the server's address
// names the channel, and the bearer token goes only to the service's hosts through the facade.
//
// Threads: check_for_new_message runs on one thread at a time (the feed's long-poll thread, a
// SyncThread); the connection state is that thread's alone. return_immediately may come from any
// thread: it stops the GET or pause in progress (or, when none is, the next wait returns at once)
// and closes the subscription. `mutex_` (a leaf lock, never held across a request or a wait)
// guards the stop of the wait in progress, the close request and what the state dump reads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "desktop_utils/enum.h"
#include "util/debug.h"
#include "util/lock_rank.h"
#include "util/network/backoff_budget.h"
#include "util/network/network_layer.h"
#include "util/network/proxy_source.h"
#include "util/network/quarn_session.h"

namespace quarn {

class QuarnServerAPI;

// The messages of the notification server; matched without regard to case.
QUARN_TEXT_ENUM34(RealtimeMessage, (NEW_CHANGE, "new_change"), (OUT_OF_DATE, "out_of_date"),
                  (RECONNECT, "reconnect"));

// The notifier's time: the back-off bucket's clock, and waits that another thread may end.
class RealtimeClock : public BackoffClock {
 public:
  // Waits `seconds` unless `stop` is requested first; returns whether it was.
  virtual bool wait_unless_stopped(double seconds, const std::stop_token& stop) = 0;
};

// steady_clock, and waits on a condition variable that a stop request wakes.
std::shared_ptr<RealtimeClock> system_realtime_clock();

struct QuarnRealtimeOptions {
  std::shared_ptr<RealtimeClock> clock;                    // none: system_realtime_clock()
  std::function<std::shared_ptr<QuarnSession>()> session;  // a new connection; none: QuarnSession()
  std::shared_ptr<ProxySource> proxies;                    // none: the shared proxy settings
  BackoffBudget::RandomSource random;                      // the bucket's random draws; none: uniform
  double first_pause = 1.0;    // seconds
  double longest_pause = 60.0;
  // An outcome that came back within this many seconds of its subscribe (or look-up) is quick.
  double quick_outcome = 10.0;
};

class QuarnRealtime final : public DebugComponent {
 public:
  explicit QuarnRealtime(std::shared_ptr<QuarnServerAPI> api, QuarnRealtimeOptions options = {});
  ~QuarnRealtime() override;
  QuarnRealtime(const QuarnRealtime&) = delete;
  QuarnRealtime& operator=(const QuarnRealtime&) = delete;

  // Subscribes when closed, checks when open. `maximum_blocking_time` (seconds; none or 0: the
  // server's "retry_timeout") bounds the GET, and a pause. None when no message came.
  std::optional<RealtimeMessage> check_for_new_message(const std::optional<std::string>& stream_position,
                                                       std::optional<double> maximum_blocking_time);
  // Ends the wait in progress soon and closes the subscription (not counted as a failure).
  void return_immediately();

  // For the state dump and tests.
  bool is_open() const { return is_open_.load(); }
  std::string subscribe_url() const;
  std::string check_url() const;
  std::optional<double> maximum_connection_timeout() const;

  std::optional<DebugMap> _debug_get_subcomponents() const override;
  std::optional<DebugMap> _debug_are_subcomponents_dirty() const override;

 private:
  struct Server {
    std::string subscribe_url;
    std::string check_url;
    double maximum_connection_timeout = 0;
  };
  enum class Outcome { new_change, held, other, interrupted };

  std::optional<RealtimeMessage> wait_or_pause(const std::optional<std::string>& stream_position,
                                              std::optional<double> maximum_blocking_time);
  // Looks the server up when none is known; opens when one is.
  void open();
  std::optional<RealtimeMessage> wait_for_message(bool subscribe, const std::optional<std::string>& stream_position,
                                                  std::optional<double> maximum_blocking_time,
                                                  const std::stop_token& stop, bool& ended_at_callers_bound);
  HttpResponse send(const SessionRequest& request);
  void close(bool failure);
  // The stop of a new wait, or none when a close was requested meanwhile (consumed).
  std::optional<std::stop_token> begin_wait();
  // Whether a close was requested during the wait (consumed).
  bool end_wait();
  void note_outcome(Outcome outcome, double started);

  std::shared_ptr<QuarnServerAPI> api_;
  QuarnRealtimeOptions options_;
  std::shared_ptr<ExponentialBackoff> backoff_;
  NetworkBackoffController controller_;

  // The long-poll thread's own.
  std::optional<Server> server_;
  int maximum_retry_count_ = 0;
  int consecutive_connection_failures_ = 0;
  std::shared_ptr<QuarnSession> connection_;
  double pause_;
  std::optional<double> next_subscribe_at_;  // monotonic seconds of the clock

  std::atomic<bool> is_open_{false};
  mutable RankedMutex mutex_{LockLevel::leaf};  // guards below
  std::optional<std::stop_source> wait_in_progress_;
  bool close_requested_ = false;
  std::optional<Server> published_server_;  // what the dump shows
};

}  // namespace quarn
