// Named sentinels, compared by identity.
//
//   inline constexpr ConstantObject NOT_CHANGED{"NOT_CHANGED"};
//   if (&value == &NOT_CHANGED) ...            // or value == NOT_CHANGED
//
// A sentinel cannot be copied (a copy would be another object); fmt prints its name, and its debug
// form is ConstantObject("NAME"). Immutable: any thread may use it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quarn {

class ConstantObject {
 public:
  explicit constexpr ConstantObject(std::string_view name) : name_(name) {}
  ConstantObject(const ConstantObject&) = delete;
  ConstantObject& operator=(const ConstantObject&) = delete;

  constexpr std::string_view name() const { return name_; }
  std::string debug_form() const { return fmt::format("ConstantObject({:?})", name_); }

  friend constexpr bool operator==(const ConstantObject& a, const ConstantObject& b) { return &a == &b; }

 private:
  std::string_view name_;
};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::ConstantObject> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::ConstantObject& constant, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(constant.name(), ctx);
  }
};
