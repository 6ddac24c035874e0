// The alert builder: subscribes to the notifications that announce something the user should see,
// picks one translator per notification class (a Factory keyed by the notification's exact class),
// builds the alert and hands it to the alert center, which shows it later on the UI thread.
//
//   WindowsDesktopAlertBuilder builder;                  // the Windows UI manager keeps one
//   auto quiet = std::make_shared<const DesktopAlertBuilder::AlertFilterFunction>(
//       [](const Notification& n) { return n.name() != "SyncCompleteUserNotification"; });
//   builder.register_alert_filter(quiet);
//
// Handling runs on the posting thread, inside the notification center's delivery: every filter is
// asked first (one answering false stops it), then the translator of the notification's class
// builds the alert. A fault while filtering, building or handing over (an empty name, an
// unexpected adapter id, a broken catalogue template) is logged with the notification and gives no
// alert; it never reaches the component that posted the notification.
//
// Threads: any thread may post; `filters_mutex` (a leaf) guards the filter list and is never held
// while a filter runs. The subscriptions are removed when the builder goes away; a delivery under
// way on another thread keeps the builder's shared state alive until it ends.
#pragma once

#include <functional>
#include <memory>
#include <typeindex>
#include <vector>

#include "app/ui/desktop_alert.h"
#include "util/notification.h"
#include "util/notification_center.h"

namespace quarn::ui {

// Where finished alerts go: by default the shared DesktopAlertCenter's `notify`.
using DesktopAlertSink = std::function<void(DesktopAlertPtr)>;

// Builds the alert of one notification; one translator class per notification class.
class DesktopAlertTranslator {
 public:
  explicit DesktopAlertTranslator(const Notification& notification) : notification_(notification) {}
  virtual ~DesktopAlertTranslator() = default;
  DesktopAlertTranslator(const DesktopAlertTranslator&) = delete;
  DesktopAlertTranslator& operator=(const DesktopAlertTranslator&) = delete;

  // The factory key: the notification's exact class (a subclass is not matched).
  static std::type_index get_factory_key_for(const Notification& notification) { return typeid(notification); }

  // The alert, or none. The base builds none: NotImplementedError.
  virtual DesktopAlertPtr build_alert() const;
  // Builds the alert and, when one results, hands it to `sink`.
  void send_alert(const DesktopAlertSink& sink) const;

 protected:
  const Notification& notification() const { return notification_; }

 private:
  const Notification& notification_;
};

class DesktopAlertBuilder {
 public:
  using AlertFilterFunction = std::function<bool(const Notification&)>;
  // A filter is known by its identity: registering the same one twice keeps one entry.
  using AlertFilter = std::shared_ptr<const AlertFilterFunction>;

  // Subscribes under the label "DesktopAlertBuilder" to every notification class that has a
  // translator.
  explicit DesktopAlertBuilder(DesktopAlertSink sink = {});
  virtual ~DesktopAlertBuilder();
  DesktopAlertBuilder(const DesktopAlertBuilder&) = delete;
  DesktopAlertBuilder& operator=(const DesktopAlertBuilder&) = delete;

  void register_alert_filter(AlertFilter filter);
  // Removing a filter that is not registered is no error.
  void unregister_alert_filter(const AlertFilter& filter);

  // The classes subscribed to, in subscription order (their class names).
  std::vector<std::string> subscribed_notification_classes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<Subscription> subscriptions_;
};

// The builder of the Windows UI manager: adds no notification of its own.
class WindowsDesktopAlertBuilder final : public DesktopAlertBuilder {
 public:
  using DesktopAlertBuilder::DesktopAlertBuilder;
};

}  // namespace quarn::ui
