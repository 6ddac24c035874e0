// Right-binding of arguments: `partial_right(f, b1, b2)(a1, a2)` calls `f(a1, a2, b1, b2)`.
// Performance analytics binds the group and subgroup of its measurement functions this way.
//
// The bound arguments are copied into the callable; the callable exposes the function (`func`)
// and the bound arguments (`args`). Calls are const and re-entrant: any thread may call a shared
// callable when the function allows it.
#pragma once

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace quarn {

template <typename F, typename... Bound>
class PartialRight {
 public:
  explicit PartialRight(F func, Bound... args) : func_(std::move(func)), args_(std::move(args)...) {}

  template <typename... Args>
    requires std::is_invocable_v<const F&, Args..., const Bound&...>
  decltype(auto) operator()(Args&&... caller_args) const {
    return std::apply(
        [&](const Bound&... bound) -> decltype(auto) {
          return std::invoke(func_, std::forward<Args>(caller_args)..., bound...);
        },
        args_);
  }

  const F& func() const { return func_; }
  const std::tuple<Bound...>& args() const { return args_; }

 private:
  F func_;
  std::tuple<Bound...> args_;
};

template <typename F, typename... Bound>
PartialRight<std::decay_t<F>, std::decay_t<Bound>...> partial_right(F&& func, Bound&&... args) {
  return PartialRight<std::decay_t<F>, std::decay_t<Bound>...>(std::forward<F>(func), std::forward<Bound>(args)...);
}

}  // namespace quarn
