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
// operation. Each topic keeps its listeners in an immutable snapshot (`SnapshotCell`) that
// subscribe and unsubscribe replace: a send reads the snapshot without a lock and without copying
// or allocating, and calls the listeners that were registered when it began, skipping those
// removed since. So listeners may subscribe and unsubscribe freely, also from inside a delivery.
// `mutex_` guards the topic tables and the listener lists they are built from; it is taken by
// subscribe, unsubscribe and is_subscribed, by the first send of a class, and never while a
// listener runs. Topics are never forgotten once known.
//
// After `unsubscribe` returns, no send that begins later calls the listener, and neither does a
// send already under way on the unsubscribing thread. A send under way on another thread may still
// be inside the listener, or about to call it, when unsubscribe returns; what the listener uses
// stays alive until that call ends (the snapshot owns the listener).
#pragma once

#include "desktop_utils/errors.h"
#include "desktop_utils/snapshot_cell.h"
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
  void send_message(std::string_view topic, const NamedValues& named_values);

  // Removes every listener of every topic; the topics stay known.
  void unsubscribe_all();

 private:
  template <typename Callback>
  struct Listener {
    ListenerId id = 0;
    Callback callback;
    std::atomic<bool> active{true};
  };
  template <typename Callback>
  using Listeners = std::vector<std::shared_ptr<Listener<Callback>>>;

  struct ClassTopic {
    bool known = false;                                 // guarded by mutex_: subscribed to at least once
    Listeners<NotificationListener> own;                // guarded by mutex_
    SnapshotCell<Listeners<NotificationListener>> delivered;  // a copy of `own`
  };
  struct TextTopic {
    std::string name;
    TextTopic* parent = nullptr;                            // fixed
    Listeners<NamedValuesListener> own;                     // guarded by mutex_
    SnapshotCell<Listeners<NamedValuesListener>> delivered;  // `own`, then each parent's, nearest first
  };
  using TextIndex = std::map<std::string, TextTopic*, std::less<>>;

  PubSub() = default;
  ListenerId next_id();
  static void check_topic_name(std::string_view topic);
  // The record of a class topic, made on first use; lookups of classes that name themselves
  // through NotificationType are cached in the class.
  ClassTopic& class_topic(const Notification& notification);
  ClassTopic& class_topic_locked(std::type_index type);
  TextTopic& text_topic_locked(const std::string& name);
  // Rebuilds the delivered snapshots of a text topic and of every known topic below it.
  void refresh_text_topic_locked(const TextTopic& changed);

  mutable std::mutex mutex_;  // guards the tables, the `own` lists and next_id_
  std::map<std::type_index, std::unique_ptr<ClassTopic>> class_topics_;
  std::map<std::string, std::unique_ptr<TextTopic>, std::less<>> text_topics_;
  SnapshotCell<TextIndex> text_index_;  // the known text topics, for sends
  ListenerId next_id_ = 0;
};

}  // namespace quarn
