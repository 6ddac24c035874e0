// A map from key to a list of items in which an empty list never stays: removing the last item of a
// key's list removes the key.
//
//   ListDict<NativeId, SyncEventId> waiting;
//   waiting.append(id, event);
//   waiting.remove(id, event);            // the key goes with its last item
//   for (const auto& [id, events] : waiting) ...
//
// Reading a key that is absent gives an empty list and stores nothing. Lists change only through
// the map's own operations, so no list can outlive its entry. Keys keep the order in which they were
// first added (a key removed and added again goes last).
//
// Not synchronised: the owner guards a ListDict shared between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <ranges>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"

namespace quarn {

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class ListDict {
 public:
  using entry_type = std::pair<const K, std::vector<V>>;

  ListDict() = default;
  ListDict(const ListDict& other) { *this = other; }
  ListDict& operator=(const ListDict& other) {
    if (this != &other) {
      clear();
      for (const auto& [key, items] : other) extend(key, items);
    }
    return *this;
  }
  ListDict(ListDict&&) noexcept = default;
  ListDict& operator=(ListDict&&) noexcept = default;

  // The list of `key`; empty (and not stored) when the key is absent.
  const std::vector<V>& operator[](const K& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? empty_list() : found->second->second;
  }

  bool contains(const K& key) const { return index_.contains(key); }
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

  void append(const K& key, V item) { list_for(key).push_back(std::move(item)); }

  template <std::ranges::input_range Range>
  void extend(const K& key, Range&& items) {
    auto first = std::ranges::begin(items);
    auto last = std::ranges::end(items);
    if (first == last) return;
    auto& list = list_for(key);
    for (; first != last; ++first) list.push_back(*first);
  }

  // Inserts `item` before position `position` (clamped to the end of the list).
  void insert(const K& key, std::size_t position, V item) {
    auto& list = list_for(key);
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(position, list.size())), std::move(item));
  }

  // Removes the first item equal to `item`; whether one was there.
  bool remove(const K& key, const V& item) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    auto& list = found->second->second;
    auto at = std::find(list.begin(), list.end(), item);
    if (at == list.end()) return false;
    list.erase(at);
    prune(found);
    return true;
  }

  // Takes the item at `position` (negative positions count from the end, -1 is the last).
  V pop(const K& key, std::ptrdiff_t position = -1) {
    auto found = index_.find(key);
    if (found == index_.end()) throw IndexError("pop from empty list");
    auto& list = found->second->second;
    auto size = static_cast<std::ptrdiff_t>(list.size());
    if (position < 0) position += size;
    if (position < 0 || position >= size) throw IndexError("pop index out of range");
    V item = std::move(list[static_cast<std::size_t>(position)]);
    list.erase(list.begin() + position);
    prune(found);
    return item;
  }

  // Removes the items at positions [first, last) (clamped to the list).
  void erase(const K& key, std::size_t first, std::size_t last) {
    auto found = index_.find(key);
    if (found == index_.end()) return;
    auto& list = found->second->second;
    last = std::min(last, list.size());
    if (first < last) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(first), list.begin() + static_cast<std::ptrdiff_t>(last));
    }
    prune(found);
  }

  // Removes the key with its whole list; whether it was there.
  bool erase(const K& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    entries_.erase(found->second);
    index_.erase(found);
    return true;
  }

  void clear() {
    index_.clear();
    entries_.clear();
  }

  // The (key, list) entries in the order the keys were added; every list holds at least one item.
  auto begin() const { return entries_.cbegin(); }
  auto end() const { return entries_.cend(); }

 private:
  using Entries = std::list<entry_type>;
  using Index = std::unordered_map<K, typename Entries::iterator, Hash, KeyEqual>;

  static const std::vector<V>& empty_list() {
    static const std::vector<V> empty;
    return empty;
  }

  std::vector<V>& list_for(const K& key) {
    auto found = index_.find(key);
    if (found != index_.end()) return found->second->second;
    entries_.emplace_back(key, std::vector<V>());
    auto entry = std::prev(entries_.end());
    try {
      index_.emplace(key, entry);
    } catch (...) {
      entries_.erase(entry);
      throw;
    }
    return entry->second;
  }

  void prune(typename Index::iterator found) {
    if (!found->second->second.empty()) return;
    entries_.erase(found->second);
    index_.erase(found);
  }

  Entries entries_;
  Index index_;  // key -> its entry in entries_
};

}  // namespace quarn
