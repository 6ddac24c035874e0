/*
 * Front of the PubSub singleton: subscribing files a callback there under a class's type or a
 * text, and posting turns into a PubSub send. The center itself stores nothing; its posts differ
 * in how they treat named values and whether they take the delivery lock. An object post with
 * named values ends in the plain object post, and a text post without them ends in the one that
 * takes them, so each kind of post has one place that sends.
 */
#include "util/notification_center.h"

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "desktop_utils/sanitize_utils.h"
#include "log/log.h"
#include "util/lock_rank.h"

#include <mutex>

namespace quarn {
namespace {

// The one delivery lock of the process. Not a member: it outlives any re-creation of the center.
RankedRecursiveMutex& notify_lock() {
  // Allocated once and not freed, so a post made while static objects are being destroyed at exit
  // still finds a live lock.
  static RankedRecursiveMutex* lock = new RankedRecursiveMutex(LockLevel::notification_center);
  return *lock;
}

// Named values as they may appear in a log line: tokens, codes and secrets masked.
std::string loggable(const NamedValues& named_values) {
  // Runs before check_named_values, so it must accept the values which that check refuses:
  // anything but a map is logged as "{}".
  return named_values.is_object() ? sanitized_dictionary(named_values).dump() : std::string("{}");
}

void check_named_values(const NamedValues& named_values) {
  // Null passes and means "no values"; an array, a text or a number raises ValueError.
  quarn_verify<ValueError>()(named_values.is_object() || named_values.is_null(),
                             "Named values must be a map of names to values, not {}", named_values.type_name());
}

bool has_values(const NamedValues& named_values) { return named_values.is_object() && !named_values.empty(); }

// What the callbacks of a text topic get for a post without named values.
const NamedValues& no_named_values() {
  static const NamedValues* const empty = new NamedValues(NamedValues::object());
  return *empty;
}

}  // namespace

// The subscriptions live in PubSub, not here, so without this call they would outlast a re-created
// center.
NotificationCenter::NotificationCenter() { PubSub::instance().unsubscribe_all(); }

Subscription NotificationCenter::subscribe_class(std::string_view subscriber_id, std::type_index type,
                                                 std::string_view class_name, PubSub::NotificationListener listener) {
  QLOG_DEBUG("{} subscribe to {} notification.", subscriber_id, class_name);
  PubSub::ListenerId id = PubSub::instance().subscribe(type, std::move(listener));
  return Subscription(type, std::string(class_name), id);
}

Subscription NotificationCenter::subscribe(std::string_view subscriber_id, const std::string& topic,
                                           std::function<void(const NamedValues&)> callback) {
  QLOG_DEBUG("{} subscribe to {} notification.", subscriber_id, topic);
  PubSub::ListenerId id = PubSub::instance().subscribe(topic, std::move(callback));
  // The text is both the key that PubSub looks up and the name shown in the log.
  return Subscription(topic, topic, id);
}

void NotificationCenter::unsubscribe(std::string_view subscriber_id, const Subscription& subscription) {
  QLOG_DEBUG("{} unsubscribe to {} notification.", subscriber_id, subscription.topic_name());
  PubSub::instance().unsubscribe(subscription.topic(), subscription.id());
}

bool NotificationCenter::is_subscribed(const Subscription& subscription) const {
  return PubSub::instance().is_subscribed(subscription.topic(), subscription.id());
}

void NotificationCenter::notify(const Notification& notification, bool log_notification) {
  // The "{}" is an argument and is printed as it stands, so the line ends in "kwargs={}." as it
  // does for an empty map.
  if (log_notification) QLOG_DEBUG("Dispatching {} kwargs={}.", notification, "{}");
  if (notification.delivered_outside_notify_lock()) {
    PubSub::instance().send(notification);
  } else {
    std::lock_guard lock(notify_lock());
    PubSub::instance().send(notification);
  }
  // Not reached when a callback throws, so a "Dispatching" line can stand in the log without its
  // "Processed" line.
  if (log_notification) QLOG_DEBUG("Processed {} notification.", notification.name());
}

void NotificationCenter::notify(const Notification& notification, bool log_notification,
                                const NamedValues& named_values) {
  if (log_notification) QLOG_DEBUG("Dispatching {} kwargs={}.", notification, loggable(named_values));
  check_named_values(named_values);
  quarn_verify<ValueError>().false_(has_values(named_values), "Cannot use kwargs for {}", notification.to_string());
  // Logging is off for the inner post because this overload writes both log lines itself.
  notify(notification, false);
  if (log_notification) QLOG_DEBUG("Processed {} notification.", notification.name());
}

void NotificationCenter::notify(std::string_view topic, const NamedValues& named_values, bool log_notification) {
  if (log_notification) QLOG_DEBUG("Dispatching {} kwargs={}.", topic, loggable(named_values));
  check_named_values(named_values);
  {
    // The inner block releases the lock before the closing log line is written.
    std::lock_guard lock(notify_lock());
    // Callbacks get a map even when the poster passed null.
    PubSub::instance().send_message(topic, named_values.is_null() ? no_named_values() : named_values);
  }
  if (log_notification) QLOG_DEBUG("Processed {} notification.", topic);
}

void NotificationCenter::notify(std::string_view topic, bool log_notification) {
  notify(topic, no_named_values(), log_notification);
}

}  // namespace quarn
