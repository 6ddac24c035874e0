// What the engine core needs of a side's settings object (the sync configurations of the engine
// assembly implement it): its name, and a subscription to the changes of one key.
//
// A subscription is an RAII handle: destroying it (or `reset`) unsubscribes; a change published
// on another thread at that moment may still be delivered once. Callbacks run synchronously on the
// thread that set the value, with no lock of the settings object held.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "util/pubsub.h"

namespace quarn {

// (config_name, config_key, config_value) of one change.
using ConfigChangeCallback =
    std::function<void(const std::string& config_name, const std::string& config_key, const nlohmann::json& value)>;

class ConfigChangeSubscription {
 public:
  ConfigChangeSubscription() = default;
  ConfigChangeSubscription(std::string topic, PubSub::ListenerId id) : topic_(std::move(topic)), id_(id) {}
  ~ConfigChangeSubscription() { reset(); }
  ConfigChangeSubscription(ConfigChangeSubscription&& other) noexcept
      : topic_(std::move(other.topic_)), id_(std::exchange(other.id_, 0)) {}
  ConfigChangeSubscription& operator=(ConfigChangeSubscription&& other) noexcept {
    if (this != &other) {
      reset();
      topic_ = std::move(other.topic_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ConfigChangeSubscription(const ConfigChangeSubscription&) = delete;
  ConfigChangeSubscription& operator=(const ConfigChangeSubscription&) = delete;

  const std::string& topic() const { return topic_; }
  bool is_active() const { return id_ != 0; }
  void reset() {
    if (id_ != 0) PubSub::instance().unsubscribe(Topic(topic_), std::exchange(id_, 0));
  }

 private:
  std::string topic_;
  PubSub::ListenerId id_ = 0;
};

class ConfigChangeSource {
 public:
  virtual ~ConfigChangeSource() = default;

  // The configuration's name ("Local", "Quarn", "SyncFramework").
  virtual const std::string& name() const = 0;
  // Subscribes `callback` to the changes of `key`; the key must be one of the configuration's.
  virtual ConfigChangeSubscription subscribe_for_configuration_change(std::string_view key,
                                                                      ConfigChangeCallback callback) = 0;
};

}  // namespace quarn
