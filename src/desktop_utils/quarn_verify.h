// Typed verifications: checks of arguments and states that raise an exception type the caller names.
//
//   quarn_verify<ValueError>().less_than_or_equal(limit, value, "while reading {}", path);
//   quarn_verify<KeyError>()(map.contains(key), "Unknown key {}", key);
//
// Every check takes its operands, then an optional extended message (a brace template, run-time
// text) and its parameters. On failure the message is the check's base text followed by the extended
// message, formatted with the check's operands and then the caller's parameters; a check that passes
// formats nothing. Operand order follows each check's name: `less_than(smaller, larger)`, while the
// bounded checks take the BOUND first: `less_than_or_equal(limit, value)` passes when value <= limit
// and `greater_than_or_equal(minimum, value)` when value >= minimum; `equal` takes the expected value
// first. A message with more placeholders than parameters fails with `fmt::format_error`.
//
// The exception is built as `E(message)`; `with_message(text)` builds it as `E("text (message)")`
// and `with_exception(make)` lets the caller build it. Before raising, the check calls the failure
// hook of E (`VerifyFailureHook<E>`, nothing by default; assertion errors log, see quarn_assert.h).
//
// `quarn_verify<E>()` returns the one checker of E for the process; checkers hold no mutable state,
// so any thread may use them.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "desktop_utils/printable.h"
#include "desktop_utils/type_name.h"

namespace quarn {

// Called with the exception of every failed check of type E, just before it is raised.
// Specialise for an exception type to observe its failures (the hook must not throw).
template <typename E>
struct VerifyFailureHook {
  static void on_failure(const E&) {}
};

namespace verify_detail {

template <typename T>
struct is_std_function : std::false_type {};
template <typename R, typename... A>
struct is_std_function<std::function<R(A...)>> : std::true_type {};

// Whether `item` holds no value: an empty optional, a null pointer, an empty function.
template <typename T>
bool is_none(const T& item) {
  if constexpr (std::is_null_pointer_v<T> || std::is_same_v<T, std::nullopt_t>) {
    return true;
  } else if constexpr (printable_detail::is_optional<T>::value) {
    return !item.has_value();
  } else if constexpr (std::is_pointer_v<T> || printable_detail::is_smart_pointer<T>::value ||
                       std::is_member_pointer_v<T> || is_std_function<T>::value) {
    return item == nullptr;
  } else {
    static_assert(!sizeof(T*), "is_none needs an optional, a pointer or a function");
    return false;
  }
}

// Whether `obj` can be called: a non-null function pointer or function, or an object with one call
// operator. (Generic lambdas, whose call operator is a template, are not recognised.)
template <typename T>
bool is_callable(const T& obj) {
  if constexpr ((std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) ||
                std::is_member_function_pointer_v<T>) {
    return obj != nullptr;
  } else if constexpr (is_std_function<T>::value) {
    return static_cast<bool>(obj);
  } else if constexpr (std::is_class_v<T> && requires { &T::operator(); }) {
    return true;
  } else {
    return false;
  }
}

template <typename T>
concept Arithmetic = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Comparisons that are exact between integers of different signedness.
template <typename A, typename B>
bool equal(const A& a, const B& b) {
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B> && !std::is_same_v<A, bool> &&
                !std::is_same_v<B, bool>) {
    return std::cmp_equal(a, b);
  } else {
    return a == b;
  }
}

template <typename A, typename B>
bool less(const A& a, const B& b) {
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B> && !std::is_same_v<A, bool> &&
                !std::is_same_v<B, bool>) {
    return std::cmp_less(a, b);
  } else {
    return a < b;
  }
}

// Whether `element` is in `collection`: a key of a map or set, a part of a text, or an element.
template <typename T, typename C>
bool contains(const C& collection, const T& element) {
  if constexpr (printable_detail::is_text_v<C>) {
    return std::string_view(collection).find(element) != std::string_view::npos;
  } else if constexpr (requires { collection.contains(element); }) {
    return collection.contains(element);
  } else {
    for (const auto& item : collection) {
      if (equal(item, element)) return true;
    }
    return false;
  }
}

template <typename T>
bool is_empty(const T& iterable) {
  if constexpr (requires { iterable.empty(); }) {
    return iterable.empty();
  } else {
    return std::ranges::begin(iterable) == std::ranges::end(iterable);
  }
}

// The dynamic type of `obj` (of what it points to, for pointers).
template <typename T>
std::string class_name(const T& obj) {
  if constexpr (std::is_pointer_v<T> || printable_detail::is_smart_pointer<T>::value) {
    if (obj == nullptr) return "std::nullptr_t";
    return type_name(typeid(*obj));
  } else {
    return type_name(typeid(obj));
  }
}

// Whether `obj` (or what it points to) is a `Cls`; a null pointer is not.
template <typename Cls, typename T>
bool is_instance(const T& obj) {
  if constexpr (std::is_pointer_v<T> || printable_detail::is_smart_pointer<T>::value) {
    if (obj == nullptr) return false;
    return is_instance<Cls>(*obj);
  } else if constexpr (std::is_base_of_v<Cls, T> || std::is_same_v<Cls, T>) {
    return true;
  } else if constexpr (std::is_polymorphic_v<T> && std::is_class_v<Cls>) {
    return dynamic_cast<const Cls*>(&obj) != nullptr;
  } else {
    return false;
  }
}

// A message parameter as fmt takes it: formattable values as they are, others as their text form.
template <typename T>
decltype(auto) message_arg(const T& value) {
  if constexpr (fmt::is_formattable<T>::value && !printable_detail::is_optional<T>::value) {
    return (value);
  } else {
    return text_form(value);
  }
}

}  // namespace verify_detail

template <typename E>
class Verifier {
 public:
  // Builds the exception of a failed check from its complete message.
  using ExceptionMaker = std::function<E(std::string message)>;

  Verifier() = default;

  // This checker, building its exceptions with `make` from the message.
  [[nodiscard]] Verifier with_exception(ExceptionMaker make) const {
    Verifier copy = *this;
    copy.make_ = std::make_shared<const ExceptionMaker>(std::move(make));
    return copy;
  }

  // This checker, building its exceptions from "<message> (<built message>)".
  [[nodiscard]] Verifier with_message(std::string message) const {
    Verifier copy = *this;
    copy.message_ = std::make_shared<const std::string>(std::move(message));
    return copy;
  }

  template <typename... Args>
  void operator()(bool condition, std::string_view message = {}, const Args&... args) const {
    true_(condition, message, args...);
  }

  template <typename... Args>
  void true_(bool condition, std::string_view message = {}, const Args&... args) const {
    if (!condition) [[unlikely]]
      raise("", message, std::tuple<>(), args...);
  }

  template <typename... Args>
  void false_(bool condition, std::string_view message = {}, const Args&... args) const {
    if (condition) [[unlikely]]
      raise("", message, std::tuple<>(), args...);
  }

  template <typename T, typename... Args>
  void is_none(const T& item, std::string_view message = {}, const Args&... args) const {
    if (!verify_detail::is_none(item)) [[unlikely]]
      raise("{} is not None. ", message, std::tuple(text_form(item)), args...);
  }

  template <typename T, typename... Args>
  void is_not_none(const T& item, std::string_view message = {}, const Args&... args) const {
    if (verify_detail::is_none(item)) [[unlikely]]
      raise("Unexpected {}. ", message, std::tuple(text_form(item)), args...);
  }

  template <typename A, typename B, typename... Args>
  void equal(const A& expected, const B& actual, std::string_view message = {}, const Args&... args) const {
    if (!verify_detail::equal(expected, actual)) [[unlikely]]
      raise("{} is not equal to {}. ", message, std::tuple(text_form(expected), text_form(actual)), args...);
  }

  template <typename A, typename B, typename... Args>
  void not_equal(const A& expected, const B& actual, std::string_view message = {}, const Args&... args) const {
    if (verify_detail::equal(expected, actual)) [[unlikely]]
      raise("{} is equal to {}. ", message, std::tuple(text_form(expected), text_form(actual)), args...);
  }

  template <typename A, typename B, typename... Args>
  void less_than(const A& smaller, const B& larger, std::string_view message = {}, const Args&... args) const {
    if (!verify_detail::less(smaller, larger)) [[unlikely]]
      raise("{} is not lower than {}. ", message, std::tuple(text_form(smaller), text_form(larger)), args...);
  }

  // Passes when actual <= expected (the bound comes first).
  template <typename A, typename B, typename... Args>
  void less_than_or_equal(const A& expected, const B& actual, std::string_view message = {},
                          const Args&... args) const {
    if (verify_detail::less(expected, actual)) [[unlikely]]
      raise("{} is not lower than nor equal to {}. ", message, std::tuple(text_form(actual), text_form(expected)),
            args...);
  }

  // Passes when actual >= expected (the bound comes first).
  template <typename A, typename B, typename... Args>
  void greater_than_or_equal(const A& expected, const B& actual, std::string_view message = {},
                             const Args&... args) const {
    if (verify_detail::less(actual, expected)) [[unlikely]]
      raise("{} is not greater than nor equal to {}. ", message,
            std::tuple(text_form(actual), text_form(expected)), args...);
  }

  // Passes when `obj` (an object, or a pointer to one) is a Cls or derives from it.
  template <typename Cls, typename T, typename... Args>
  void is_instance(const T& obj, std::string_view message = {}, const Args&... args) const {
    if (!verify_detail::is_instance<Cls>(obj)) [[unlikely]]
      raise("{} of class {} is not an instance of {}. ", message,
            std::tuple(debug_form(obj), verify_detail::class_name(obj), type_name<Cls>()), args...);
  }

  // Passes when `obj` (a pointer or an optional) holds no value or holds a Cls.
  template <typename Cls, typename T, typename... Args>
  void is_instance_or_none(const T& obj, std::string_view message = {}, const Args&... args) const {
    bool passes;
    if constexpr (printable_detail::is_optional<T>::value) {
      passes = !obj.has_value() || verify_detail::is_instance<Cls>(*obj);
    } else {
      passes = verify_detail::is_none(obj) || verify_detail::is_instance<Cls>(obj);
    }
    if (!passes) [[unlikely]]
      raise("{} of class {} is not an instance of {} or None. ", message,
            std::tuple(debug_form(obj), verify_detail::class_name(obj), type_name<Cls>()), args...);
  }

  template <typename T, typename C, typename... Args>
  void is_in(const T& element, const C& collection, std::string_view message = {}, const Args&... args) const {
    if (!verify_detail::contains(collection, element)) [[unlikely]]
      raise("{} is not in {}. ", message, std::tuple(text_form(element), text_form(collection)), args...);
  }

  template <typename T, typename C, typename... Args>
  void is_not_in(const T& element, const C& collection, std::string_view message = {}, const Args&... args) const {
    if (verify_detail::contains(collection, element)) [[unlikely]]
      raise("{} is in {}. ", message, std::tuple(text_form(element), text_form(collection)), args...);
  }

  template <typename T, typename... Args>
  void is_callable(const T& obj, std::string_view message = {}, const Args&... args) const {
    if (!verify_detail::is_callable(obj)) [[unlikely]]
      raise("{} of class {} is not callable. ", message, std::tuple(text_form(obj), type_name<T>()), args...);
  }

  template <typename T, typename... Args>
  void is_empty(const T& iterable, std::string_view message = {}, const Args&... args) const {
    if (!verify_detail::is_empty(iterable)) [[unlikely]]
      raise("{} is not empty. ", message, std::tuple(text_form(iterable)), args...);
  }

  template <typename T, typename... Args>
  void is_not_empty(const T& iterable, std::string_view message = {}, const Args&... args) const {
    if (verify_detail::is_empty(iterable)) [[unlikely]]
      raise("{} is empty. ", message, std::tuple(text_form(iterable)), args...);
  }

  template <typename... Args>
  [[noreturn]] void fail(std::string_view message = {}, const Args&... args) const {
    raise("", message, std::tuple<>(), args...);
  }

 private:
  template <typename... Fills, typename... Args>
  [[noreturn]] [[gnu::cold]] [[gnu::noinline]] void raise(std::string_view base, std::string_view message,
                                                          const std::tuple<Fills...>& fills,
                                                          const Args&... args) const {
    std::string templ;
    templ.reserve(base.size() + message.size());
    templ.append(base).append(message);
    std::string built = std::apply(
        [&](const auto&... fill) {
          return format_message(templ, fill..., verify_detail::message_arg(args)...);
        },
        fills);
    if (message_) built = fmt::format("{} ({})", *message_, built);
    E error = build(std::move(built));
    VerifyFailureHook<E>::on_failure(error);
    throw error;
  }

  E build(std::string message) const {
    if constexpr (std::is_constructible_v<E, std::string>) {
      return make_ ? (*make_)(std::move(message)) : E(std::move(message));
    } else {
      // Exception types that take more than a message are built by the caller's `with_exception`.
      if (!make_) throw std::logic_error("Failed check without a way to build its exception: " + message);
      return (*make_)(std::move(message));
    }
  }

  template <typename... Values>
  static std::string format_message(const std::string& templ, const Values&... values) {
    return fmt::vformat(std::string_view(templ), fmt::make_format_args(values...));
  }

  std::shared_ptr<const ExceptionMaker> make_;
  std::shared_ptr<const std::string> message_;
};

// The checker of exception type E (one per type for the whole process).
template <typename E>
const Verifier<E>& quarn_verify() {
  static const Verifier<E> checker;
  return checker;
}

}  // namespace quarn
