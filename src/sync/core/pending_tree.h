// The items in progress together with all their ancestors, so that whether a folder or anything
// below it is in progress takes one lookup: a folder shows the pending overlay while any file
// inside it syncs.
//
// A node's set holds its own id while the item itself is in progress (a self-reference) and the id
// of each child whose node is pending; a node is pending while its set is not empty, and only
// pending nodes are kept. Every node but the topmost has its parent's node in the tree and is
// listed in that node's set. Ancestor lists run from the parent up to the sync root
// ([parent, grandparent, ..., root]).
//
// Threads: the item status tracker serialises its calls, and every public operation of the tree
// also holds `tree_lock_`. A PendingNode alone is not synchronised. Ids are opaque, comparable,
// hashable and formattable; a default-constructed id counts as empty.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/printable.h"
#include "desktop_utils/quarn_verify.h"
#include "util/lock_rank.h"

namespace quarn {

template <typename Id, typename Hash = std::hash<Id>>
class PendingNode {
 public:
  PendingNode(Id native_id, std::optional<Id> parent_native_id)
      : native_id_(std::move(native_id)), parent_id_(std::move(parent_native_id)) {}

  const Id& native_id() const { return native_id_; }
  const std::optional<Id>& parent_id() const { return parent_id_; }
  void set_native_id(Id native_id) { native_id_ = std::move(native_id); }
  void set_parent_id(std::optional<Id> parent_id) { parent_id_ = std::move(parent_id); }

  const std::unordered_set<Id, Hash>& pending_children_iter() const { return pending_children_; }
  bool is_pending() const { return !pending_children_.empty(); }

  // Adds a pending child (the node's own id for a self-reference); an empty id is a ValueError.
  void add_pending_child(const Id& child_native_id) {
    quarn_verify<ValueError>().true_(!(child_native_id == Id{}), "A pending child needs a native id");
    pending_children_.insert(child_native_id);
  }
  // Whether the child was listed.
  bool remove_pending_child(const Id& child_native_id) { return pending_children_.erase(child_native_id) > 0; }

  std::string to_string() const {
    std::vector<std::string> children;
    for (const Id& child : pending_children_) children.push_back(text_form(child));
    return fmt::format("native_id={}, parent_native_id={}, pending_children={{{}}}", text_form(native_id_),
                       text_form(parent_id_), fmt::join(children, ", "));
  }

 private:
  Id native_id_;
  std::optional<Id> parent_id_;  // none for the topmost node
  std::unordered_set<Id, Hash> pending_children_;
};

template <typename Id, typename Hash = std::hash<Id>>
class PendingTree {
 public:
  using Node = PendingNode<Id, Hash>;

  PendingTree() = default;
  PendingTree(const PendingTree&) = delete;
  PendingTree& operator=(const PendingTree&) = delete;

  // The item is in progress: it and its ancestors become pending.
  void add_pending_item(const Id& native_id, const std::vector<Id>& ancestor_ids) {
    std::lock_guard lock(tree_lock_);
    std::optional<Id> parent;
    if (!ancestor_ids.empty()) parent = ancestor_ids.front();
    node_of(native_id, parent).add_pending_child(native_id);
    link(native_id, ancestor_ids);
  }

  // The item is no longer in progress. It is first linked to the given ancestors (it may have
  // moved since it was added), so that the chain it leaves is the current one; nodes of the old
  // chain with nothing else pending go as well.
  void remove_pending_item(const Id& native_id, const std::vector<Id>& ancestor_ids) {
    std::lock_guard lock(tree_lock_);
    if (!nodes_.contains(native_id)) return;
    link(native_id, ancestor_ids);
    unlink(native_id, native_id);
  }

  // The item now has another id; its pending state, children and ancestors stay. When the new id
  // is pending already, the two nodes become one.
  void replace_native_id(const Id& original_native_id, const Id& new_native_id) {
    std::lock_guard lock(tree_lock_);
    auto found = nodes_.find(original_native_id);
    if (found == nodes_.end() || original_native_id == new_native_id) return;
    Node node = std::move(found->second);
    nodes_.erase(found);
    for (const Id& child : node.pending_children_iter()) {
      if (child == original_native_id) continue;
      if (auto child_node = nodes_.find(child); child_node != nodes_.end()) child_node->second.set_parent_id(new_native_id);
    }
    const bool self_pending = node.remove_pending_child(original_native_id);
    if (auto existing = nodes_.find(new_native_id); existing != nodes_.end()) {
      // Merge into the node the new id has already; the old node leaves its own parent.
      for (const Id& child : node.pending_children_iter()) existing->second.add_pending_child(child);
      if (self_pending) existing->second.add_pending_child(new_native_id);
      if (node.parent_id()) {
        if (nodes_.contains(*node.parent_id())) unlink(original_native_id, *node.parent_id());
      }
      return;
    }
    if (self_pending) node.add_pending_child(new_native_id);
    node.set_native_id(new_native_id);
    if (node.parent_id()) {
      if (auto parent = nodes_.find(*node.parent_id()); parent != nodes_.end()) {
        parent->second.remove_pending_child(original_native_id);
        parent->second.add_pending_child(new_native_id);
      }
    }
    nodes_.emplace(new_native_id, std::move(node));
  }

  // Whether the item or anything below it is in progress.
  bool is_pending(const Id& native_id) const {
    std::lock_guard lock(tree_lock_);
    auto found = nodes_.find(native_id);
    return found != nodes_.end() && found->second.is_pending();
  }

  std::size_t size() const {
    std::lock_guard lock(tree_lock_);
    return nodes_.size();
  }

  // The node of an id (a copy), for state dumps and tests.
  std::optional<Node> node(const Id& native_id) const {
    std::lock_guard lock(tree_lock_);
    auto found = nodes_.find(native_id);
    if (found == nodes_.end()) return std::nullopt;
    return found->second;
  }

 private:
  // The node of `id`, made with that parent when there is none. (References into the map stay
  // valid when it grows.)
  Node& node_of(const Id& id, const std::optional<Id>& parent) {
    auto found = nodes_.find(id);
    if (found != nodes_.end()) return found->second;
    return nodes_.emplace(id, Node(id, parent)).first->second;
  }

  // Makes the chain of `id` the given ancestors: each node records its parent and is listed in the
  // parent's set; a node that had another parent is unlinked from it first.
  void link(const Id& id, const std::vector<Id>& ancestors) {
    Id current = id;
    for (std::size_t k = 0; k < ancestors.size(); ++k) {
      const Id& parent = ancestors[k];
      std::optional<Id> grandparent;
      if (k + 1 < ancestors.size()) grandparent = ancestors[k + 1];
      std::optional<Id> old_parent = node_of(current, parent).parent_id();
      if (old_parent != parent) {
        if (old_parent && nodes_.contains(*old_parent)) unlink(current, *old_parent);
        node_of(current, parent).set_parent_id(parent);
      }
      node_of(parent, grandparent).add_pending_child(current);
      current = parent;
    }
  }

  // Removes `id` from the set of the node of `node_id`, and every node that is no longer pending
  // from the tree, walking up.
  void unlink(Id id, Id node_id) {
    while (true) {
      auto found = nodes_.find(node_id);
      if (found == nodes_.end()) return;
      Node& node = found->second;
      node.remove_pending_child(id);
      if (node.is_pending()) return;
      std::optional<Id> parent = node.parent_id();
      nodes_.erase(found);
      if (!parent) return;
      id = std::move(node_id);
      node_id = std::move(*parent);
    }
  }

  mutable RankedMutex tree_lock_{LockLevel::item_status_pending_tree};  // guards nodes_
  std::unordered_map<Id, Node, Hash> nodes_;
};

}  // namespace quarn
