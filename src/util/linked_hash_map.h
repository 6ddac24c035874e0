// A hash map that remembers the order in which its keys were inserted.
//
//   LinkedHashMap<NativeID, Change> waiting;
//   waiting.insert_or_assign(id, change);   // a new key goes to the end; a held key keeps its place
//   waiting.erase(id);                      // gone; inserting it again puts it at the end
//   waiting.front(); waiting.back();        // the oldest and the newest entry
//
// Look-up, insertion and removal by key are O(1) on average; iteration runs oldest first. An
// iterator or reference stays valid until its own entry is removed (entries are list nodes).
// Not synchronised: its owner serialises every call.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"

namespace quarn {

template <typename Key, typename Value, typename Hash = std::hash<Key>, typename Equal = std::equal_to<Key>>
class LinkedHashMap {
 public:
  using value_type = std::pair<const Key, Value>;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;

  LinkedHashMap() = default;
  LinkedHashMap(const LinkedHashMap& other) { *this = other; }
  LinkedHashMap& operator=(const LinkedHashMap& other) {
    if (this == &other) return *this;
    clear();
    for (const value_type& entry : other.entries_) insert_or_assign(entry.first, entry.second);
    return *this;
  }
  LinkedHashMap(LinkedHashMap&&) noexcept = default;
  LinkedHashMap& operator=(LinkedHashMap&&) noexcept = default;

  // A held key gets the new value in its old place; a new key goes to the end. True when the key
  // was new.
  bool insert_or_assign(const Key& key, Value value) {
    if (auto found = index_.find(key); found != index_.end()) {
      found->second->second = std::move(value);
      return false;
    }
    entries_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(entries_.end()));
    return true;
  }

  // Removes the key and stores it again at the end.
  void move_to_back(const Key& key, Value value) {
    erase(key);
    insert_or_assign(key, std::move(value));
  }

  // Whether the key was held.
  bool erase(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    entries_.erase(found->second);
    index_.erase(found);
    return true;
  }

  // The value of the key, removed; none when the key is not held.
  std::optional<Value> take(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    std::optional<Value> value(std::move(found->second->second));
    entries_.erase(found->second);
    index_.erase(found);
    return value;
  }

  // Null when the key is not held.
  Value* find(const Key& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  const Value* find(const Key& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->second;
  }
  // `KeyError` when the key is not held.
  const Value& at(const Key& key) const {
    const Value* value = find(key);
    quarn_verify<KeyError>().true_(value != nullptr, "key not held");
    return *value;
  }
  bool contains(const Key& key) const { return index_.contains(key); }

  // The oldest and the newest entry; `IndexError` when empty.
  value_type& front() {
    verify_not_empty();
    return entries_.front();
  }
  const value_type& front() const {
    verify_not_empty();
    return entries_.front();
  }
  value_type& back() {
    verify_not_empty();
    return entries_.back();
  }
  const value_type& back() const {
    verify_not_empty();
    return entries_.back();
  }
  // Removes and returns the oldest or the newest entry; `IndexError` when empty.
  std::pair<Key, Value> pop_front() { return pop(entries_.begin()); }
  std::pair<Key, Value> pop_back() { return pop(std::prev(entries_.end())); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    index_.clear();
    entries_.clear();
  }

  // Oldest first. Values may be changed through an iterator; keys may not.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  void verify_not_empty() const { quarn_verify<IndexError>().true_(!entries_.empty(), "the map is empty"); }
  std::pair<Key, Value> pop(iterator position) {
    verify_not_empty();
    std::pair<Key, Value> entry(position->first, std::move(position->second));
    index_.erase(position->first);
    entries_.erase(position);
    return entry;
  }

  std::list<value_type> entries_;  // oldest first
  std::unordered_map<Key, iterator, Hash, Equal> index_;
};

}  // namespace quarn
