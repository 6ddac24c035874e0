#include "util/pubsub.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarn {
namespace {

template <typename Listeners>
void remove_listener(Listeners& listeners, PubSub::ListenerId id) {
  auto found = std::find_if(listeners.begin(), listeners.end(), [id](const auto& l) { return l->id == id; });
  if (found == listeners.end()) return;
  (*found)->active = false;
  listeners.erase(found);
}

template <typename Listeners>
bool has_listener(const Listeners& listeners, PubSub::ListenerId id) {
  return std::any_of(listeners.begin(), listeners.end(), [id](const auto& l) { return l->id == id; });
}

// The topic and its parents, nearest first: "a.b.c", "a.b", "a".
std::vector<std::string> topic_and_parents(const std::string& topic) {
  std::vector<std::string> chain{topic};
  for (auto dot = topic.rfind('.'); dot != std::string::npos && dot > 0; dot = topic.rfind('.', dot - 1))
    chain.push_back(topic.substr(0, dot));
  return chain;
}

}  // namespace

PubSub& PubSub::instance() {
  static PubSub* facility = new PubSub;
  return *facility;
}

PubSub::ListenerId PubSub::next_id() { return ++next_id_; }

void PubSub::check_topic_name(const std::string& topic) {
  bool empty_part = topic.empty() || topic.front() == '.' || topic.back() == '.' ||
                    topic.find("..") != std::string::npos;
  if (empty_part) throw TopicNameError(fmt::format("Topic name {:?} has an empty part", topic));
}

PubSub::ListenerId PubSub::subscribe(std::type_index type, NotificationListener listener) {
  std::lock_guard lock(mutex_);
  auto entry = std::make_shared<Listener<NotificationListener>>();
  entry->id = next_id();
  entry->callback = std::move(listener);
  class_topics_[type].push_back(entry);
  return entry->id;
}

PubSub::ListenerId PubSub::subscribe(const std::string& topic, NamedValuesListener listener) {
  check_topic_name(topic);
  std::lock_guard lock(mutex_);
  auto entry = std::make_shared<Listener<NamedValuesListener>>();
  entry->id = next_id();
  entry->callback = std::move(listener);
  // The parents become known topics too, as in a topic tree.
  for (const auto& known : topic_and_parents(topic)) text_topics_[known];
  text_topics_[topic].push_back(entry);
  return entry->id;
}

void PubSub::unsubscribe(const Topic& topic, ListenerId id) {
  std::lock_guard lock(mutex_);
  if (const auto* type = std::get_if<std::type_index>(&topic)) {
    auto found = class_topics_.find(*type);
    if (found == class_topics_.end())
      throw TopicNameError(fmt::format("Topic of class {} is not known", type->name()));
    remove_listener(found->second, id);
  } else {
    const auto& text = std::get<std::string>(topic);
    auto found = text_topics_.find(text);
    if (found == text_topics_.end()) throw TopicNameError(fmt::format("Topic {:?} is not known", text));
    remove_listener(found->second, id);
  }
}

bool PubSub::is_subscribed(const Topic& topic, ListenerId id) const {
  std::lock_guard lock(mutex_);
  if (const auto* type = std::get_if<std::type_index>(&topic)) {
    auto found = class_topics_.find(*type);
    return found != class_topics_.end() && has_listener(found->second, id);
  }
  auto found = text_topics_.find(std::get<std::string>(topic));
  return found != text_topics_.end() && has_listener(found->second, id);
}

void PubSub::send(const Notification& notification) {
  Listeners<NotificationListener> listeners;
  {
    std::lock_guard lock(mutex_);
    auto found = class_topics_.find(typeid(notification));
    if (found == class_topics_.end()) return;
    listeners = found->second;
  }
  for (const auto& listener : listeners)
    if (listener->active) listener->callback(notification);
}

void PubSub::send_message(const std::string& topic, const NamedValues& named_values) {
  check_topic_name(topic);
  Listeners<NamedValuesListener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& name : topic_and_parents(topic)) {
      auto found = text_topics_.find(name);
      if (found != text_topics_.end()) listeners.insert(listeners.end(), found->second.begin(), found->second.end());
    }
  }
  for (const auto& listener : listeners)
    if (listener->active) listener->callback(named_values);
}

void PubSub::unsubscribe_all() {
  std::lock_guard lock(mutex_);
  for (auto& [type, listeners] : class_topics_) {
    for (auto& listener : listeners) listener->active = false;
    listeners.clear();
  }
  for (auto& [text, listeners] : text_topics_) {
    for (auto& listener : listeners) listener->active = false;
    listeners.clear();
  }
}

}  // namespace quarn
