// The base of every notification the program posts through the NotificationCenter.
//
// A notification's topic is its exact class: a subscriber of a class receives instances of that
// class only, never of its subclasses. Each class names itself for logs and topics:
//
//   class RequestSyncShutdownNotification final
//       : public NotificationType<RequestSyncShutdownNotification> {
//    public:
//     static constexpr std::string_view class_name = "RequestSyncShutdownNotification";
//     explicit RequestSyncShutdownNotification(bool due_to_auto_update = false);
//     auto fields() const { return std::tie(due_to_auto_update_); }   // equality and hash
//     std::string to_string() const override;
//    private:
//     bool due_to_auto_update_;
//   };
//
// Equality: `a == b` holds when b is an instance of a's class (subclasses included) and, for a
// class that lists `fields()` (every field, inherited ones too), the fields are equal. The hash
// is built from the class and the same fields. The text form is the class name unless a class
// gives its own. Notifications are immutable values; any thread may read them.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

namespace quarn {

class Notification {
 public:
  static constexpr std::string_view class_name = "Notification";

  virtual ~Notification() = default;

  // The class's name: the notification's topic in logs.
  virtual std::string_view name() const { return class_name; }
  // Whether `other` is an instance of this object's class (subclasses included) with equal fields.
  virtual bool equals(const Notification& other) const;
  virtual std::size_t hash() const;
  virtual std::string to_string() const { return std::string(name()); }

  // Whether the center hands this notification to its subscribers without taking its one
  // delivery lock, so that deliveries of it may run on several threads at once. A class says so
  // (`static constexpr bool delivered_concurrently = true;`) when its subscribers do not rely on
  // deliveries being serialised: high-rate reports whose subscribers guard their own state, and
  // reports that must not wait for other posting threads.
  virtual bool delivered_outside_notify_lock() const { return false; }

  // Where the publish/subscribe facility keeps what it knows of this object's exact class, so that
  // a post finds its listeners without a lookup. None for a class that does not name itself
  // through NotificationType.
  struct TopicCache {
    std::atomic<void*> topic{nullptr};
  };
  virtual TopicCache* topic_cache() const { return nullptr; }

  friend bool operator==(const Notification& a, const Notification& b) { return a.equals(b); }

 protected:
  Notification() = default;
  Notification(const Notification&) = default;
  Notification& operator=(const Notification&) = default;
};

namespace notification_detail {

template <typename T>
concept HasFields = requires(const T& t) { t.fields(); };

inline std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <typename Tuple>
std::size_t hash_fields(std::size_t seed, const Tuple& fields) {
  std::apply(
      [&](const auto&... field) {
        ((seed = combine(seed, std::hash<std::decay_t<decltype(field)>>()(field))), ...);
      },
      fields);
  return seed;
}

}  // namespace notification_detail

// The class-specific part of every notification class: `Derived` names itself with a static
// `class_name` and may list its fields with `fields()`. `Base` is Notification or another
// notification class.
template <typename Derived, typename Base = Notification>
class NotificationType : public Base {
 public:
  using Base::Base;

  std::string_view name() const override { return Derived::class_name; }

  bool delivered_outside_notify_lock() const override {
    if constexpr (requires { Derived::delivered_concurrently; }) {
      return Derived::delivered_concurrently;
    } else {
      return Base::delivered_outside_notify_lock();
    }
  }

  Notification::TopicCache* topic_cache() const override {
    static constinit Notification::TopicCache cache;
    // A subclass that does not name itself has a topic of its own, but no cache.
    return typeid(*this) == typeid(Derived) ? &cache : nullptr;
  }

  bool equals(const Notification& other) const override {
    const auto* same_class = dynamic_cast<const Derived*>(&other);
    if (same_class == nullptr) return false;
    if constexpr (notification_detail::HasFields<Derived>) {
      return static_cast<const Derived&>(*this).fields() == same_class->fields();
    } else {
      return true;
    }
  }

  std::size_t hash() const override {
    std::size_t seed = std::hash<std::type_index>()(typeid(Derived));
    if constexpr (notification_detail::HasFields<Derived>) {
      seed = notification_detail::hash_fields(seed, static_cast<const Derived&>(*this).fields());
    }
    return seed;
  }
};

// Notification classes: derived from Notification, naming themselves.
template <typename N>
concept NotificationClass = std::is_base_of_v<Notification, N> && requires {
  { N::class_name } -> std::convertible_to<std::string_view>;
};

}  // namespace quarn

template <typename N>
  requires std::is_base_of_v<quarn::Notification, N>
struct std::hash<N> {
  std::size_t operator()(const N& notification) const noexcept { return notification.hash(); }
};

// Every notification prints its text form.
template <typename N>
struct fmt::formatter<N, char, std::enable_if_t<std::is_base_of_v<quarn::Notification, N>>>
    : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const N& notification, FormatContext& ctx) const {
    std::string text = notification.to_string();
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
