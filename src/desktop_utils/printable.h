// Text forms of arbitrary values, for the messages of failed checks and errors.
//
// `text_form(x)` is what fmt prints for a formattable value, "None" for an empty optional or a null
// pointer, the address for other pointers, and "<type object at address>" for anything else, so that
// checks and containers can name values of any type. `debug_form(x)` quotes texts. Stateless; any
// thread may call.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "desktop_utils/type_name.h"

namespace quarn {

namespace printable_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_smart_pointer : std::false_type {};
template <typename T>
struct is_smart_pointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct is_smart_pointer<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
constexpr bool is_text_v = std::is_convertible_v<const T&, std::string_view>;

}  // namespace printable_detail

template <typename T>
std::string text_form(const T& value) {
  using namespace printable_detail;
  if constexpr (std::is_null_pointer_v<T> || std::is_same_v<T, std::nullopt_t>) {
    return "None";
  } else if constexpr (is_optional<T>::value) {
    return value ? text_form(*value) : std::string("None");
  } else if constexpr (is_text_v<T>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_pointer_v<T> || is_smart_pointer<T>::value) {
    if (!value) return "None";
    return fmt::format("{}", fmt::ptr(&*value));
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else if constexpr (std::is_enum_v<T>) {
    return fmt::format("{}", static_cast<std::underlying_type_t<T>>(value));
  } else {
    return fmt::format("<{} object at {}>", type_name(typeid(value)), fmt::ptr(&value));
  }
}

template <typename T>
std::string debug_form(const T& value) {
  using namespace printable_detail;
  if constexpr (is_optional<T>::value) {
    return value ? debug_form(*value) : std::string("None");
  } else if constexpr (is_text_v<T> && !std::is_pointer_v<T>) {
    return fmt::format("{:?}", std::string_view(value));
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    return value ? fmt::format("{:?}", std::string_view(value)) : std::string("None");
  } else {
    return text_form(value);
  }
}

}  // namespace quarn
