/*
 * Builds the keys under which the engine's own changes are known, and their text forms. The
 * `item_key` overloads turn an existing item's native id, or a parent plus a name, into the
 * matching alternative of the key variant. `to_string` takes the alternatives apart again, and the
 * notification's text is built on it.
 */
#include "sync/core/executor_activity_view.h"

#include <fmt/format.h>

namespace quarn {

namespace {

std::string parent_text(const ItemKeyParent& parent) {
  return std::visit(
      [](const auto& id) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(id)>, LocalItemID>) {
          return std::to_string(id);
        } else {
          return to_string(id);
        }
      },
      parent);
}

}  // namespace

ExecutorItemKey item_key(const NativeID& native_id) {
  return std::visit([](const auto& id) { return ExecutorItemKey(id); }, native_id);
}

ExecutorItemKey item_key(const NativeID& parent_native_id, std::string name) {
  // The held id keeps its kind when it is wrapped again. Variants holding different alternatives
  // are never equal, so a parent given by native id and the same parent given by local item id
  // make different keys.
  ItemKeyParent parent = std::visit([](const auto& id) { return ItemKeyParent(id); }, parent_native_id);
  return ItemLocationKey{std::move(parent), std::move(name)};
}

ExecutorItemKey item_key(LocalItemID parent_item_id, std::string name) {
  return ItemLocationKey{ItemKeyParent(parent_item_id), std::move(name)};
}

std::string to_string(const ExecutorItemKey& key) {
  if (const auto* location = std::get_if<ItemLocationKey>(&key)) {
    return fmt::format("({}, '{}')", parent_text(location->parent), location->name);
  }
  if (const auto* local = std::get_if<LocalNativeID>(&key)) return to_string(*local);
  return to_string(std::get<QuarnNativeID>(key));
}

std::string ItemNoLongerInProgressNotification::to_string() const {
  // The qualification is needed: inside this member the plain name finds the member itself, which
  // takes no key.
  return fmt::format("{}(Pending activity {} on {})", class_name, completed_ ? "completed" : "canceled",
                     quarn::to_string(item_));
}

}  // namespace quarn
