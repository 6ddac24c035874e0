// Guards that swallow chosen exception types.
//
//   suppress_exceptions<FileNotFound, PermissionDenied>([&] { remove_file(path); });
//   std::optional<int> size = suppress_exceptions<ValueError>([&] { return parse(text); });
//
// Runs the block; an exception of one of the listed types (of any std::exception when none is
// listed) is swallowed and control continues after the guard; any other exception passes through.
// A block that returns a value gives it as an optional, empty when an exception was swallowed; a
// block without a value gives whether it ran to its end. Stateless; any thread may call.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace quarn {

namespace exception_utils_detail {

template <typename Result, typename Block>
Result run(Block& block) {
  if constexpr (std::is_void_v<std::invoke_result_t<Block&>>) {
    std::invoke(block);
    return true;
  } else {
    return Result(std::invoke(block));
  }
}

template <typename Result, typename Block, typename First, typename... Rest>
Result run(Block& block) {
  try {
    return run<Result, Block, Rest...>(block);
  } catch (const First&) {
    return Result{};
  }
}

}  // namespace exception_utils_detail

template <typename... Exceptions, typename Block>
auto suppress_exceptions(Block&& block) {
  static_assert((std::is_class_v<Exceptions> && ...), "expected type");
  static_assert((std::is_base_of_v<std::exception, Exceptions> && ...), "expected an exception class");
  using Value = std::invoke_result_t<Block&>;
  using Result = std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>>;
  if constexpr (sizeof...(Exceptions) == 0) {
    return exception_utils_detail::run<Result, Block, std::exception>(block);
  } else {
    return exception_utils_detail::run<Result, Block, Exceptions...>(block);
  }
}

}  // namespace quarn
