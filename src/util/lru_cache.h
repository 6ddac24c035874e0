// A least-recently-used cache of a fixed capacity: the event feed keeps the last event ids it saw
// in one, to drop duplicates.
//
// `get` makes the key the most recently used, `set` stores it as such, and a store beyond the
// capacity drops the least recently used key. Not synchronised: its owner serialises calls.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/printable.h"
#include "desktop_utils/quarn_verify.h"

namespace quarn {

template <typename Key, typename Value = bool, typename Hash = std::hash<Key>>
class LRUCache {
 public:
  // A capacity of at least 1 (ValueError otherwise).
  explicit LRUCache(std::size_t capacity) : capacity_(capacity) {
    quarn_verify<ValueError>().true_(capacity > 0, "An LRU cache needs a capacity of at least 1");
  }

  // The value of the key, which becomes the most recently used; KeyError when it is absent.
  const Value& get(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) throw KeyError(text_form(key));
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
  }

  // Stores the key as the most recently used; drops the least recently used beyond the capacity.
  void set(const Key& key, Value value = Value{}) {
    if (auto found = index_.find(key); found != index_.end()) {
      found->second->second = std::move(value);
      entries_.splice(entries_.begin(), entries_, found->second);
      return;
    }
    entries_.emplace_front(key, std::move(value));
    index_.emplace(key, entries_.begin());
    if (entries_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

  // Whether the key is held (without making it recently used).
  bool contains(const Key& key) const { return index_.contains(key); }
  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::list<std::pair<Key, Value>> entries_;  // most recently used first
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator, Hash> index_;
};

}  // namespace quarn
