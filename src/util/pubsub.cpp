/*
 * Subscribing and unsubscribing edit a topic's `own` list under `mutex_` and then publish a new
 * `delivered` snapshot from it; sends call listeners from the snapshot alone. A class send finds
 * its topic through the pointer cached in the class or through the table, a text send through
 * `text_index_`. Text snapshots already contain the parents' listeners, so the tree is worked out
 * when listeners change, not at each delivery. Topic records keep their address for good, which
 * the raw pointers in the caches, the index and the `parent` links depend on.
 */
#include "util/pubsub.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarn {
namespace {

// Marks the listener removed (a send under way skips it from now on) and takes it off the list.
template <typename Listeners>
bool remove_listener(Listeners& listeners, PubSub::ListenerId id) {
  auto found = std::find_if(listeners.begin(), listeners.end(), [id](const auto& l) { return l->id == id; });
  if (found == listeners.end()) return false;
  (*found)->active.store(false, std::memory_order_seq_cst);
  // This changes only the `own` list; the caller has to rebuild `delivered` afterwards. A send
  // that holds the old snapshot is stopped by the flag alone.
  listeners.erase(found);
  return true;
}

template <typename Listeners>
bool has_listener(const Listeners& listeners, PubSub::ListenerId id) {
  return std::any_of(listeners.begin(), listeners.end(), [id](const auto& l) { return l->id == id; });
}

// The flag is read right before each call, so a listener removed by an earlier one in the same
// pass is skipped. An exception from a callback ends the pass.
template <typename Listeners, typename Argument>
void call_active(const Listeners& listeners, const Argument& argument) {
  for (const auto& listener : listeners) {
    if (listener->active.load(std::memory_order_acquire)) listener->callback(argument);
  }
}

// The parent of a dotted topic ("a.b" of "a.b.c"); empty for a topic of one part.
std::string_view parent_of(std::string_view topic) {
  std::size_t dot = topic.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : topic.substr(0, dot);
}

}  // namespace

PubSub& PubSub::instance() {
  static PubSub* facility = new PubSub;
  return *facility;
}

// Counts from 1, so 0 never names a registered listener. The caller holds `mutex_`.
PubSub::ListenerId PubSub::next_id() { return ++next_id_; }

void PubSub::check_topic_name(std::string_view topic) {
  // Refuses "", ".a", "a." and "a..b". With no empty parts, an empty result of `parent_of` can
  // only mean that the top of the tree was passed.
  bool empty_part = topic.empty() || topic.front() == '.' || topic.back() == '.' ||
                    topic.find("..") != std::string_view::npos;
  if (empty_part) throw TopicNameError(fmt::format("Topic name {:?} has an empty part", topic));
}

PubSub::ClassTopic& PubSub::class_topic_locked(std::type_index type) {
  auto& entry = class_topics_[type];
  if (!entry) entry = std::make_unique<ClassTopic>();
  return *entry;
}

// The release store pairs with the acquire load, so a thread that finds the cached pointer also
// sees the finished record. Two threads may both miss the cache; the lock makes them store the
// same address.
PubSub::ClassTopic& PubSub::class_topic(const Notification& notification) {
  Notification::TopicCache* cache = notification.topic_cache();
  if (cache != nullptr) {
    if (void* known = cache->topic.load(std::memory_order_acquire)) return *static_cast<ClassTopic*>(known);
  }
  std::lock_guard lock(mutex_);
  ClassTopic& topic = class_topic_locked(typeid(notification));
  if (cache != nullptr) cache->topic.store(&topic, std::memory_order_release);
  return topic;
}

PubSub::TextTopic& PubSub::text_topic_locked(const std::string& name) {
  auto found = text_topics_.find(name);
  if (found != text_topics_.end()) return *found->second;
  // The parents become known topics too, as in a topic tree.
  std::string_view parent_name = parent_of(name);
  // Recursion makes missing parents first: for "a.b.c" in an empty table, "a", then "a.b", then
  // the topic itself. The map's nodes do not move, so the pointer survives later insertions.
  TextTopic* parent = parent_name.empty() ? nullptr : &text_topic_locked(std::string(parent_name));
  auto topic = std::make_unique<TextTopic>();
  topic->name = name;
  topic->parent = parent;
  TextTopic& made = *topic;
  text_topics_.emplace(name, std::move(topic));
  text_index_.update([&made](const TextIndex& index) {
    TextIndex next = index;
    next.emplace(made.name, &made);
    return next;
  });
  refresh_text_topic_locked(made);
  return made;
}

void PubSub::refresh_text_topic_locked(const TextTopic& changed) {
  // The added dot keeps siblings apart: a change to "a" rebuilds "a.b" but not "ab". The loop
  // can't stop at the first mismatch, since "a-b" sorts between "a" and "a.b".
  const std::string below = changed.name + ".";
  for (auto& [name, topic] : text_topics_) {
    if (topic.get() != &changed && !name.starts_with(below)) continue;
    Listeners<NamedValuesListener> delivered;
    for (const TextTopic* t = topic.get(); t != nullptr; t = t->parent) {
      delivered.insert(delivered.end(), t->own.begin(), t->own.end());
    }
    topic->delivered.replace(std::move(delivered));
  }
}

PubSub::ListenerId PubSub::subscribe(std::type_index type, NotificationListener listener) {
  std::lock_guard lock(mutex_);
  auto entry = std::make_shared<Listener<NotificationListener>>();
  entry->id = next_id();
  entry->callback = std::move(listener);
  ClassTopic& topic = class_topic_locked(type);
  // Set here and not when the record is made, because a send makes records too; unsubscribing from
  // a class that was only ever sent must still raise.
  topic.known = true;
  topic.own.push_back(entry);
  // From here a send on another thread can call the listener, even before the subscriber has
  // received its id.
  topic.delivered.replace(topic.own);
  return entry->id;
}

PubSub::ListenerId PubSub::subscribe(const std::string& topic, NamedValuesListener listener) {
  // Checked before anything is stored, so a bad name leaves no topics behind.
  check_topic_name(topic);
  std::lock_guard lock(mutex_);
  auto entry = std::make_shared<Listener<NamedValuesListener>>();
  entry->id = next_id();
  entry->callback = std::move(listener);
  TextTopic& text = text_topic_locked(topic);
  text.own.push_back(entry);
  refresh_text_topic_locked(text);
  return entry->id;
}

void PubSub::unsubscribe(const Topic& topic, ListenerId id) {
  std::lock_guard lock(mutex_);
  if (const auto* type = std::get_if<std::type_index>(&topic)) {
    auto found = class_topics_.find(*type);
    if (found == class_topics_.end() || !found->second->known)
      throw TopicNameError(fmt::format("Topic of class {} is not known", type->name()));
    ClassTopic& entry = *found->second;
    if (remove_listener(entry.own, id)) entry.delivered.replace(entry.own);
  } else {
    const auto& text = std::get<std::string>(topic);
    auto found = text_topics_.find(text);
    if (found == text_topics_.end()) throw TopicNameError(fmt::format("Topic {:?} is not known", text));
    // Just the topic's own list is searched: a listener of "a" is not removed through "a.b".
    if (remove_listener(found->second->own, id)) refresh_text_topic_locked(*found->second);
  }
}

bool PubSub::is_subscribed(const Topic& topic, ListenerId id) const {
  std::lock_guard lock(mutex_);
  if (const auto* type = std::get_if<std::type_index>(&topic)) {
    auto found = class_topics_.find(*type);
    return found != class_topics_.end() && has_listener(found->second->own, id);
  }
  auto found = text_topics_.find(std::get<std::string>(topic));
  return found != text_topics_.end() && has_listener(found->second->own, id);
}

void PubSub::send(const Notification& notification) {
  ClassTopic& topic = class_topic(notification);
  // The local handle keeps the snapshot and its listeners alive during the calls, even when one
  // unsubscribes itself.
  auto listeners = topic.delivered.read();
  call_active(*listeners, notification);
}

void PubSub::send_message(std::string_view topic, const NamedValues& named_values) {
  check_topic_name(topic);
  auto index = text_index_.read();
  // An unknown topic still reaches the listeners of its nearest known parent.
  for (std::string_view name = topic; !name.empty(); name = parent_of(name)) {
    auto found = index->find(name);
    if (found == index->end()) continue;
    auto listeners = found->second->delivered.read();
    call_active(*listeners, named_values);
    // Stops at the first known topic, as its snapshot includes all its parents' listeners;
    // climbing on would call them twice. With only "a" known, "a.b.c" is looked up as "a.b.c",
    // "a.b" and "a".
    return;
  }
}

void PubSub::unsubscribe_all() {
  std::lock_guard lock(mutex_);
  for (auto& [type, topic] : class_topics_) {
    // Clearing the flags stops sends under way; emptying the lists alone would affect only later
    // ones.
    for (auto& listener : topic->own) listener->active = false;
    topic->own.clear();
    topic->delivered.replace({});
  }
  for (auto& [text, topic] : text_topics_) {
    for (auto& listener : topic->own) listener->active = false;
    topic->own.clear();
    topic->delivered.replace({});
  }
}

}  // namespace quarn
