// Takes over, once any part of the program reports that the service cannot be reached, the question
// of when it can be reached again: on the first OFFLINE report it starts one daemon thread,
// "NetworkConnectivityCheckThread", that pings the service (`api.ping_url`, any HTTP answer counts)
// with waits drawn uniformly from [0, 2 × `api.network_retry_poll_time`) seconds between pings, and
// when an answer comes posts CommunicationStatusChangedNotification(no adapter id, ONLINE), on which
// the components that went offline resume.
//
//   NetworkConnectivityChecker::get_shared_instance();   // once, at start: subscribes
//
// It pings through a network layer of its own, so its pings neither wait for nor change the shared
// back-off budgets.
//
// Threads: the notifications arrive on their posters' threads. `State::mutex` guards the status;
// the test-and-set of OFFLINE is atomic under it, so at most one check thread runs at a time; the
// check thread posts ONLINE after releasing it. The check thread holds the state by shared_ptr and
// is not stopped at shutdown (it ends with the process); destroying the checker (only tests do)
// ends a running check at its next wait, without a post.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "desktop_utils/singleton.h"
#include "util/network/network_layer.h"
#include "util/notification_center.h"

namespace quarn {

class NetworkConnectivityChecker final : public Singleton<NetworkConnectivityChecker> {
 public:
  static constexpr bool explicit_init_required = false;
  static constexpr std::string_view kThreadName = "NetworkConnectivityCheckThread";

  // Pings through a new network layer made from the configuration.
  NetworkConnectivityChecker();
  // Pings through a new network layer made from `network` (tests point it at a loopback service).
  explicit NetworkConnectivityChecker(NetworkLayerOptions network);
  ~NetworkConnectivityChecker();

  // ONLINE, or OFFLINE while a check runs (a CommunicationStatus member).
  std::string_view current_communication_status() const;
  // How many check threads this checker started.
  std::uint64_t checks_started() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  Subscription subscription_;
};

}  // namespace quarn
