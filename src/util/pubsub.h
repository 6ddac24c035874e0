// The program's topic-based publish/subscribe facility: listeners registered per topic, called
// synchronously on the sending thread.
//
// Two kinds of topic: a notification class (its exact type; the listener receives the object),
// and a text topic whose listeners receive named values (a JSON object). A dotted text topic
// ("SyncFramework.sync.max_readers") lies below its leading parts in the topic tree: a message
// sent to it reaches its own listeners first, then those of each parent topic, nearest first.
// The NotificationCenter is the program's front door to this facility; components may also send
// named values on text topics directly (the engine's settings announce their changes this way).
//
// One process-wide instance (`PubSub::instance()`), never destroyed. Any thread may call any
// operation. `mutex_` guards the topic tables only: it is never held while a listener runs, and
// a send calls the listeners that were registered when it began (skipping those removed since),
// so listeners may subscribe and unsubscribe freely, also from inside a delivery.
#pragma once

#include "desktop_utils/errors.h"
#include "util/notification.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace quarn {

// Named values of a text topic: a JSON object (empty: no values).
using NamedValues = nlohmann::json;

// A topic the facility has never seen, or a malformed topic name.
class TopicNameError : public KeyError {
 public:
  using KeyError::KeyError;
};

// A notification class's exact type, or a text topic.
using Topic = std::variant<std::type_index, std::string>;

class PubSub {
 public:
  using ListenerId = std::uint64_t;
  using NotificationListener = std::function<void(const Notification&)>;
  using NamedValuesListener = std::function<void(const NamedValues&)>;

  static PubSub& instance();

  PubSub(const PubSub&) = delete;
  PubSub& operator=(const PubSub&) = delete;

  // Registers a listener on a class topic.
  ListenerId subscribe(std::type_index type, NotificationListener listener);
  // Registers a listener on a text topic; raises TopicNameError for an empty topic or part.
  ListenerId subscribe(const std::string& topic, NamedValuesListener listener);

  // Removes a listener; unknown listeners of a known topic are ignored. Raises TopicNameError
  // for a topic the facility has never seen.
  void unsubscribe(const Topic& topic, ListenerId id);
  bool is_subscribed(const Topic& topic, ListenerId id) const;

  // Calls every listener of the notification's exact class, in subscription order.
  void send(const Notification& notification);
  // Calls every listener of the text topic and then of its parent topics with the named values.
  void send_message(const std::string& topic, const NamedValues& named_values);

  // Removes every listener of every topic; the topics stay known.
  void unsubscribe_all();

 private:
  template <typename Callback>
  struct Listener {
    ListenerId id;
    Callback callback;
    std::atomic<bool> active{true};
  };
  template <typename Callback>
  using Listeners = std::vector<std::shared_ptr<Listener<Callback>>>;

  PubSub() = default;
  ListenerId next_id();
  static void check_topic_name(const std::string& topic);

  mutable std::mutex mutex_;  // guards the two tables and next_id_
  std::map<std::type_index, Listeners<NotificationListener>> class_topics_;
  std::map<std::string, Listeners<NamedValuesListener>, std::less<>> text_topics_;
  ListenerId next_id_ = 0;
};

}  // namespace quarn
