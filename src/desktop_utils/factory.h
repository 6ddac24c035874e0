// Picks the concrete class of an object from a key computed from its construction arguments.
//
//   using ResultFactory = Factory<SyncEventResult, const SyncEvent&, const FSAPIResult&>;
//   ResultFactory make_result_factory() {          // the family's one registration function
//     ResultFactory factory;
//     factory.register_class<SuccessResult>(SyncFailureReason::NONE);
//     factory.register_class<RetryResult>(SyncFailureReason::TIMEOUT, SyncFailureReason::BUSY);
//     return factory;
//   }
//   std::unique_ptr<SyncEventResult> result = factory.create(event, api_result);
//
// The root class computes the key: `static Key Base::get_factory_key_for(args...)`. Each registered
// class must derive from Base, be `final` (a class with keys is a leaf) and be constructible from the
// arguments; it owns the keys it is registered with. Every key is checked: a key already mapped (also
// one that reads as false, like 0 or an empty text), or given twice in one list, raises KeyError
// "subclass {} is using a duplicate key: {}" (the class, its key list). `create` with an unmapped key
// returns null when the factory ignores unmapped keys, else raises NotImplementedError
// "No subclass of {} maps to the key: {}" (the root class, the key).
//
// Threads: registered by its owner before use, read-only afterwards (`create` may then be called
// from any thread).
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/printable.h"
#include "desktop_utils/type_name.h"

namespace quarn {

template <typename Base, typename... Args>
class Factory {
 public:
  using Key = std::remove_cvref_t<decltype(Base::get_factory_key_for(std::declval<Args>()...))>;

  explicit Factory(bool ignore_unmapped_keys = false) : ignore_unmapped_keys_(ignore_unmapped_keys) {}

  // Maps each of `keys` to `Leaf`.
  template <typename Leaf, typename... Keys>
  Factory& register_class(const Keys&... keys) {
    static_assert(std::is_base_of_v<Base, Leaf>, "A factory class must derive from the factory's root class");
    static_assert(std::is_final_v<Leaf>, "A class with factory keys must be a leaf (final)");
    static_assert(std::is_constructible_v<Leaf, Args...>, "A factory class must take the factory's arguments");
    static_assert(sizeof...(Keys) > 0, "A factory class needs at least one key");
    std::vector<Key> own_keys{Key(keys)...};
    for (std::size_t i = 0; i < own_keys.size(); ++i) {
      bool repeated = classes_by_key_.contains(own_keys[i]);
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = own_keys[j] == own_keys[i];
      if (repeated) {
        throw KeyError(fmt::format("subclass {} is using a duplicate key: {}", short_type_name<Leaf>(),
                                   text_form(own_keys)));
      }
    }
    for (auto& key : own_keys) {
      classes_by_key_.emplace(std::move(key), &construct<Leaf>);
    }
    return *this;
  }

  // A new object of the class mapped to the key of `args`, constructed from `args`.
  std::unique_ptr<Base> create(Args... args) const {
    Key key = Base::get_factory_key_for(std::as_const(args)...);
    auto found = classes_by_key_.find(key);
    if (found == classes_by_key_.end()) {
      if (ignore_unmapped_keys_) return nullptr;
      throw NotImplementedError(
          fmt::format("No subclass of {} maps to the key: {}", short_type_name<Base>(), text_form(key)));
    }
    return found->second(std::forward<Args>(args)...);
  }

  bool ignore_unmapped_keys() const { return ignore_unmapped_keys_; }
  bool maps(const Key& key) const { return classes_by_key_.contains(key); }

 private:
  using Constructor = std::unique_ptr<Base> (*)(Args...);

  template <typename Leaf>
  static std::unique_ptr<Base> construct(Args... args) {
    return std::make_unique<Leaf>(std::forward<Args>(args)...);
  }

  bool ignore_unmapped_keys_;
  std::map<Key, Constructor, std::less<>> classes_by_key_;
};

}  // namespace quarn
