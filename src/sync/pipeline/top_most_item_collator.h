// Groups a subset of a tree's nodes under the top-most members of the subset: each node of the
// subset goes to the group of its highest ancestor that is still in the subset (itself when its
// parent is not in the subset).
//
//   TopMostItemCollator<NativeID> collator(buffered_ids, [&](const NativeID& id) { return parent_of(id); });
//   for (const auto& [top, members] : collator.find_top_most_items()) ...
//
// Example: where A holds Z, B, C and X, B holds D, C holds E and F, and D holds G, the subset
// {E, X, D, G, C, F} gives {D: {D, G}, C: {C, E, F}, X: {X}}.
//
// The parent links need not form a tree: changes released past the tree rules (an expired change
// of the reorderer) can make two buffered items each other's parent. A walk that comes back to a
// node it already passed stops there, and the last node before the loop closes becomes the top of
// the group, so every node lands in exactly one group and the walk always ends.
//
// A value used on one thread (the monitor's, under the pipeline lock); no lock.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarn {

template <typename Node, typename Hash = std::hash<Node>>
class TopMostItemCollator {
 public:
  using GetParent = std::function<std::optional<Node>(const Node&)>;
  using Groups = std::unordered_map<Node, std::unordered_set<Node, Hash>, Hash>;

  TopMostItemCollator(std::vector<Node> items, GetParent get_parent_for_item)
      : items_(std::move(items)), subset_(items_.begin(), items_.end()), get_parent_(std::move(get_parent_for_item)) {}

  // Top-most node -> the nodes of the subset under it, itself included.
  Groups find_top_most_items() {
    Groups groups;
    for (const Node& node : items_) groups[top_most_of(node)].insert(node);
    return groups;
  }

 private:
  const Node& top_most_of(const Node& node) {
    std::vector<Node> passed;
    std::unordered_set<Node, Hash> on_walk;
    std::optional<Node> top;
    Node current = node;
    for (;;) {
      if (auto cached = top_most_.find(current); cached != top_most_.end()) {
        top = cached->second;
        break;
      }
      passed.push_back(current);
      on_walk.insert(current);
      std::optional<Node> parent = get_parent_(current);
      if (!parent || !subset_.contains(*parent) || on_walk.contains(*parent)) {
        top = current;
        break;
      }
      current = std::move(*parent);
    }
    for (const Node& walked : passed) top_most_.emplace(walked, *top);
    return top_most_.at(node);
  }

  const std::vector<Node> items_;
  const std::unordered_set<Node, Hash> subset_;
  const GetParent get_parent_;
  std::unordered_map<Node, Node, Hash> top_most_;  // node -> its top-most ancestor in the subset
};

}  // namespace quarn
