// The program's one publish/subscribe hub: components post typed notifications, and every
// callback subscribed to the notification's exact class runs synchronously on the posting thread.
//
//   auto subscription = NotificationCenter::get_shared_instance().subscribe<RequestSyncShutdownNotification>(
//       "UIManager", [this](const RequestSyncShutdownNotification& n) { quit(n.due_to_auto_update()); });
//   NotificationCenter::get_shared_instance().notify(RequestSyncShutdownNotification());
//   NotificationCenter::get_shared_instance().unsubscribe("UIManager", subscription);
//
// Text topics carry named values instead of an object: `subscribe("Topic", callback)`,
// `notify("Topic", {{"key", value}})`.
//
// Threads: a singleton created on first use; creating it (also after a reset) removes every
// subscription, so the application creates it before anything subscribes. Deliveries are
// serialised by ONE re-entrant lock of the process: callbacks of different posts never run at the
// same time, and a callback may post again (the nested post is delivered at once, on the same
// thread). A callback must therefore not wait for another thread that may post. A notification
// class may declare that its deliveries need no serialising (`delivered_concurrently`, see
// Notification): high-rate reports whose subscribers guard their own state, and reports that must
// be able to wait for other posting threads (UnhandledExceptionInThreadNotification); those are
// delivered without that lock, possibly on several threads at once. Text topics are always
// serialised. Subscribing and unsubscribing take no lock of the center; the lock is never held by
// the center outside a delivery. An exception from a callback ends the delivery and reaches the
// poster.
//
// A post without named values allocates nothing: it reads the topic's immutable listener snapshot
// (see PubSub) and calls the callbacks. Unsubscribing stops every post that begins after it
// returns and every later call on the unsubscribing thread; a delivery already under way on
// another thread may still be calling the callback when unsubscribe returns, and keeps the
// callback (and what it captured) alive until it ends. A callback that uses an object its owner
// may destroy right after unsubscribing holds that object by shared_ptr (or weak_ptr).
#pragma once

#include "desktop_utils/singleton.h"
#include "util/notification.h"
#include "util/pubsub.h"

#include <functional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace quarn {

// What subscribe hands back: the token that unsubscribe and is_subscribed take.
class Subscription {
 public:
  Subscription() = default;
  const Topic& topic() const { return topic_; }
  // The class name or text of the topic.
  const std::string& topic_name() const { return topic_name_; }
  PubSub::ListenerId id() const { return id_; }
  friend bool operator==(const Subscription&, const Subscription&) = default;

 private:
  friend class NotificationCenter;
  Subscription(Topic topic, std::string topic_name, PubSub::ListenerId id)
      : topic_(std::move(topic)), topic_name_(std::move(topic_name)), id_(id) {}

  Topic topic_ = std::string();
  std::string topic_name_;
  PubSub::ListenerId id_ = 0;
};

class NotificationCenter final : public Singleton<NotificationCenter> {
 public:
  static constexpr bool explicit_init_required = false;

  // Removes every subscription of every topic.
  NotificationCenter();

  // Subscribes `callback` to notifications of exactly class N. `subscriber_id` names the
  // subscriber in the log.
  template <NotificationClass N, typename Callback>
    requires std::is_invocable_v<Callback&, const N&>
  Subscription subscribe(std::string_view subscriber_id, Callback callback) {
    return subscribe_class(subscriber_id, typeid(N), N::class_name,
                           [callback = std::move(callback)](const Notification& notification) mutable {
                             callback(static_cast<const N&>(notification));
                           });
  }

  // Subscribes to the class of `instance` (its own class, which may derive from N).
  template <NotificationClass N, typename Callback>
    requires std::is_invocable_v<Callback&, const N&>
  Subscription subscribe(std::string_view subscriber_id, const N& instance, Callback callback) {
    return subscribe_class(subscriber_id, typeid(instance), instance.name(),
                           [callback = std::move(callback)](const Notification& notification) mutable {
                             callback(static_cast<const N&>(notification));
                           });
  }

  // Subscribes `callback` to a text topic; it is called with the named values of each post.
  Subscription subscribe(std::string_view subscriber_id, const std::string& topic,
                         std::function<void(const NamedValues&)> callback);

  // Removes the subscription; raises TopicNameError for a topic never seen.
  void unsubscribe(std::string_view subscriber_id, const Subscription& subscription);
  bool is_subscribed(const Subscription& subscription) const;

  // Delivers `notification` to the subscribers of its exact class. High-rate posts pass
  // `log_notification` false.
  void notify(const Notification& notification, bool log_notification = true);
  // The same with named values, which are refused for an object (ValueError "Cannot use kwargs
  // for {}"; nothing is delivered) unless there are none.
  void notify(const Notification& notification, bool log_notification, const NamedValues& named_values);
  // Delivers the named values to the subscribers of a text topic (and of its parent topics).
  void notify(std::string_view topic, const NamedValues& named_values, bool log_notification = true);
  // The same with no named values.
  void notify(std::string_view topic, bool log_notification = true);

 private:
  Subscription subscribe_class(std::string_view subscriber_id, std::type_index type, std::string_view class_name,
                               PubSub::NotificationListener listener);
};

}  // namespace quarn
