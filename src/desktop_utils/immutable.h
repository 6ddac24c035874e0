// Write-once records: value types whose fields are set at construction and changed only by copying.
//
//   struct ItemState : Immutable<ItemState> {
//     std::optional<std::string> name;          // "no value" until given
//     std::optional<std::int64_t> size;
//   };
//   auto state = std::make_shared<const ItemState>(ItemState{.name = "a.txt"});
//   ItemState renamed = state->copy_with_changes([](ItemState& s) { s.name = "b.txt"; });
//
// Fields are given by name (designated initializers; an unknown name does not compile) and a field
// not given holds no value. Records are shared as `std::shared_ptr<const T>` (or passed as const
// references), so nobody changes them in place; `copy_with_changes` gives a new record with the
// changes applied to a copy, leaving the source untouched. No equality is defined here: records that
// need value equality define it. Records are values: any thread may read a shared const record.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quarn {

template <typename Self>
class Immutable {
 public:
  // A copy of this record after `change(copy)` (a callable taking Self&) has set the changed fields.
  template <typename Change>
    requires std::is_invocable_v<Change&, Self&>
  [[nodiscard]] Self copy_with_changes(Change&& change) const {
    Self copy(self());
    std::invoke(change, copy);
    return copy;
  }

  [[nodiscard]] Self copy() const { return self(); }

  // A shared, const copy of this record.
  [[nodiscard]] std::shared_ptr<const Self> share() const { return std::make_shared<const Self>(self()); }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace quarn
