// Enumerations of named constants.
//
// Class-attribute enumerations: a struct whose members are plain values (texts, integers, or values
// of any literal type), with a name-sorted (name, value) table made at compile time:
//
//   QUARN_ENUM(SyncAppStatusValue, std::string_view, PAUSED, RUNNING)   // values "PAUSED", "RUNNING"
//   QUARN_ENUM(ItemType, int, (FILE, 0), (FOLDER, 1))
//   QUARN_ENUM_EXTENDS(LocalItemType, ItemType, (SYMLINK, 2))           // has FILE, FOLDER, SYMLINK
//
//   struct ButtonResponse {                                              // with functions of its own
//     QUARN_ENUM_MEMBERS(std::string_view, FIRST, SECOND)
//     static bool is_first(std::string_view v) { return v == FIRST; }    // not a member
//   };
//
// A bare name is a text member whose value is its name; (NAME, value) gives the value. Iteration
// (`enum_values<E>()`) yields the values in code-point order of the member NAMES, inherited members
// merged in; declaration order plays no part. Values must be unique among a struct's own members:
// a repeat fails compilation. `enum_contains<E>(x)`, `enum_size<E>()`, `enum_name<E>(value)`,
// `enum_label<E>(value)` (the name, for log lines) and `enum_from_name<E>(name)` complete the set.
//
// Member-object enumerations (the Enum34 family): an `enum class` plus its (name, value) table,
// declared at namespace scope:
//
//   QUARN_INT_ENUM34(TimeIntervalInSeconds, (MINUTE, 60), (HOUR, 3600))  // values are integers
//   QUARN_TEXT_ENUM34(PlatformType, (MAC, "Mac"), (WINDOWS, "Windows"))  // values are texts
//   QUARN_AUTO_NAME_ENUM34(Mode, FAST, SAFE)                             // values are the names
//   QUARN_ENUM34(Colour, (RED, 1), (GREEN, 2))                           // integer values, own text form
//
// A text member given as a bare name takes its name as value. Members iterate in declaration order
// (`enum_values<E>()`); `enum_contains<E>(x)` is true for a member and for a value equal to one;
// `enum_value(m)`, `enum_name(m)`, `enum_from_value<E>(v)`, `no_value(m)`. The text form (what fmt
// prints) is the value for integer and text enumerations and "Class.NAME" otherwise; the debug form
// `enum_debug_form(m)` is "<Class.NAME>" when the value equals the name, else "<Class.NAME: value>".
//
// Everything here is constant: any thread may use it.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "desktop_utils/printable.h"

// ---- Preprocessor helpers -------------------------------------------------------------------------

#define QUARN_PP_CAT(a, b) QUARN_PP_CAT_(a, b)
#define QUARN_PP_CAT_(a, b) a##b
#define QUARN_PP_UNPAREN(...) __VA_ARGS__
#define QUARN_PP_APPLY(macro, ...) macro(__VA_ARGS__)

// 1 when the argument is parenthesized, else 0.
#define QUARN_PP_IS_PAREN(x) QUARN_PP_IS_PAREN_CHECK_(QUARN_PP_IS_PAREN_PROBE_ x)
#define QUARN_PP_IS_PAREN_PROBE_(...) ~, 1,
#define QUARN_PP_IS_PAREN_CHECK_(...) QUARN_PP_IS_PAREN_SECOND_(__VA_ARGS__, 0, ~)
#define QUARN_PP_IS_PAREN_SECOND_(a, b, ...) b
// The macro `if_paren` when `x` is parenthesized, else `if_bare`.
#define QUARN_PP_IF_PAREN(x, if_paren, if_bare) QUARN_PP_CAT(QUARN_PP_IF_PAREN_, QUARN_PP_IS_PAREN(x))(if_paren, if_bare)
#define QUARN_PP_IF_PAREN_1(a, b) a
#define QUARN_PP_IF_PAREN_0(a, b) b

// macro(data, element) for each element (up to 256).
#define QUARN_PP_FOR_EACH(macro, data, ...) \
  __VA_OPT__(QUARN_PP_EXPAND_(QUARN_PP_FOR_EACH_STEP_(macro, data, __VA_ARGS__)))
#define QUARN_PP_FOR_EACH_STEP_(macro, data, element, ...) \
  macro(data, element) __VA_OPT__(QUARN_PP_FOR_EACH_AGAIN_ QUARN_PP_PARENS_(macro, data, __VA_ARGS__))
#define QUARN_PP_FOR_EACH_AGAIN_() QUARN_PP_FOR_EACH_STEP_
#define QUARN_PP_PARENS_ ()
#define QUARN_PP_EXPAND_(...) QUARN_PP_EXPAND3_(QUARN_PP_EXPAND3_(QUARN_PP_EXPAND3_(QUARN_PP_EXPAND3_(__VA_ARGS__))))
#define QUARN_PP_EXPAND3_(...) QUARN_PP_EXPAND2_(QUARN_PP_EXPAND2_(QUARN_PP_EXPAND2_(QUARN_PP_EXPAND2_(__VA_ARGS__))))
#define QUARN_PP_EXPAND2_(...) QUARN_PP_EXPAND1_(QUARN_PP_EXPAND1_(QUARN_PP_EXPAND1_(QUARN_PP_EXPAND1_(__VA_ARGS__))))
#define QUARN_PP_EXPAND1_(...) __VA_ARGS__

// Member `element` (NAME or (NAME, value)) passed to macro(data, NAME, value-or-text-of-NAME).
#define QUARN_ENUM_ELEMENT_(macro, data, element) \
  QUARN_PP_IF_PAREN(element, QUARN_ENUM_ELEMENT_VALUED_, QUARN_ENUM_ELEMENT_BARE_)(macro, data, element)
#define QUARN_ENUM_ELEMENT_VALUED_(macro, data, element) QUARN_PP_APPLY(macro, data, QUARN_PP_UNPAREN element)
#define QUARN_ENUM_ELEMENT_BARE_(macro, data, element) macro(data, element, #element)

namespace quarn {

// ---- Class-attribute enumerations ------------------------------------------------------------------

template <typename V>
struct EnumEntry {
  std::string_view name;
  V value;
};

namespace enum_detail {

template <typename V, std::size_t N>
constexpr std::array<EnumEntry<V>, N> sorted_by_name(std::array<EnumEntry<V>, N> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

template <typename V, std::size_t N>
constexpr bool has_unique_values(const std::array<EnumEntry<V>, N>& entries) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (entries[i].value == entries[j].value) return false;
    }
  }
  return true;
}

// Size of the merge of two name-sorted tables in which a name of `own` replaces the same name of `base`.
template <typename V, std::size_t B, std::size_t O>
constexpr std::size_t merged_size(const std::array<EnumEntry<V>, B>& base, const std::array<EnumEntry<V>, O>& own) {
  std::size_t shadowed = 0;
  for (const auto& b : base) {
    for (const auto& o : own) {
      if (b.name == o.name) ++shadowed;
    }
  }
  return B + O - shadowed;
}

template <std::size_t N, typename V, std::size_t B, std::size_t O>
constexpr std::array<EnumEntry<V>, N> merge(const std::array<EnumEntry<V>, B>& base,
                                            const std::array<EnumEntry<V>, O>& own) {
  std::array<EnumEntry<V>, N> result{};
  std::size_t i = 0, j = 0, k = 0;
  while (i < B || j < O) {
    if (j == O || (i < B && base[i].name < own[j].name)) {
      result[k++] = base[i++];
    } else if (i < B && base[i].name == own[j].name) {
      result[k++] = own[j++];
      ++i;
    } else {
      result[k++] = own[j++];
    }
  }
  return result;
}

template <typename V, std::size_t N>
constexpr std::array<V, N> values_of(const std::array<EnumEntry<V>, N>& entries) {
  std::array<V, N> values{};
  for (std::size_t i = 0; i < N; ++i) values[i] = entries[i].value;
  return values;
}

}  // namespace enum_detail

template <typename E>
concept ClassEnum = requires {
  typename E::enum_value_type;
  E::enum_entries_;
};

// The (name, value) table of E, sorted by name, inherited members included.
template <ClassEnum E>
constexpr const auto& enum_entries() {
  return E::enum_entries_;
}

template <ClassEnum E>
inline constexpr auto enum_values_v = enum_detail::values_of(E::enum_entries_);

// The values of E in code-point order of the member names.
template <ClassEnum E>
constexpr const auto& enum_values() {
  return enum_values_v<E>;
}

template <ClassEnum E>
constexpr std::size_t enum_size() {
  return E::enum_entries_.size();
}

// Whether `x` equals one of the values of E.
template <ClassEnum E, typename T>
constexpr bool enum_contains(const T& x) {
  for (const auto& entry : E::enum_entries_) {
    if (entry.value == x) return true;
  }
  return false;
}

// The name of the member of E whose value is `value`.
template <ClassEnum E>
constexpr std::optional<std::string_view> enum_name(const typename E::enum_value_type& value) {
  for (const auto& entry : E::enum_entries_) {
    if (entry.value == value) return entry.name;
  }
  return std::nullopt;
}

// The name of the member of E whose value is `value`, or the value's own text when no member has it.
template <ClassEnum E>
std::string enum_label(const typename E::enum_value_type& value) {
  if (auto name = enum_name<E>(value)) return std::string(*name);
  return text_form(value);
}

template <ClassEnum E>
constexpr std::optional<typename E::enum_value_type> enum_from_name(std::string_view name) {
  for (const auto& entry : E::enum_entries_) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

}  // namespace quarn

#define QUARN_ENUM_DECLARE_(Type, name, ...) static constexpr Type name = __VA_ARGS__;
#define QUARN_ENUM_ENTRY_(Type, name, ...) ::quarn::EnumEntry<Type>{#name, name},
#define QUARN_ENUM_FOR_DECLARE_(Type, element) QUARN_ENUM_ELEMENT_(QUARN_ENUM_DECLARE_, Type, element)
#define QUARN_ENUM_FOR_ENTRY_(Type, element) QUARN_ENUM_ELEMENT_(QUARN_ENUM_ENTRY_, Type, element)

#define QUARN_ENUM_OWN_MEMBERS_(Type, ...)                                                          \
  using enum_value_type = Type;                                                                     \
  QUARN_PP_FOR_EACH(QUARN_ENUM_FOR_DECLARE_, Type, __VA_ARGS__)                                     \
  static constexpr ::quarn::EnumEntry<Type> enum_declared_entries_[] = {                            \
      QUARN_PP_FOR_EACH(QUARN_ENUM_FOR_ENTRY_, Type, __VA_ARGS__)};                                 \
  static constexpr auto enum_own_entries_ =                                                         \
      ::quarn::enum_detail::sorted_by_name(std::to_array(enum_declared_entries_));                  \
  static_assert(::quarn::enum_detail::has_unique_values(enum_own_entries_), "Enum has non-unique values");

// The members of a class-attribute enumeration, inside its struct. Values of type `Type`.
#define QUARN_ENUM_MEMBERS(Type, ...)            \
  QUARN_ENUM_OWN_MEMBERS_(Type, __VA_ARGS__)     \
  static constexpr auto enum_entries_ = enum_own_entries_;

// The members of an enumeration that also has the members of `Base` (a struct derived from Base).
#define QUARN_ENUM_MEMBERS_EXTEND(Base, ...)                                                           \
  QUARN_ENUM_OWN_MEMBERS_(Base::enum_value_type, __VA_ARGS__)                                          \
  static constexpr auto enum_entries_ = ::quarn::enum_detail::merge<::quarn::enum_detail::merged_size( \
      Base::enum_entries_, enum_own_entries_)>(Base::enum_entries_, enum_own_entries_);

#define QUARN_ENUM(Name, Type, ...) \
  struct Name {                     \
    QUARN_ENUM_MEMBERS(Type, __VA_ARGS__) \
  }

#define QUARN_ENUM_EXTENDS(Name, Base, ...) \
  struct Name : Base {                      \
    QUARN_ENUM_MEMBERS_EXTEND(Base, __VA_ARGS__) \
  }

// ---- Member-object enumerations (the Enum34 family) ------------------------------------------------

namespace quarn {

enum class Enum34Kind { PLAIN, INT, TEXT, AUTO_NAME };

template <typename E, typename V>
struct Enum34Entry {
  std::string_view name;
  E member;
  V value;
};

template <typename E, typename V, std::size_t N>
struct Enum34Table {
  using member_type = E;
  using value_type = V;
  Enum34Kind kind;
  std::string_view class_name;
  std::array<Enum34Entry<E, V>, N> entries;  // in declaration order
};

namespace enum34_detail {

template <typename E, typename V, std::size_t N>
constexpr Enum34Table<E, V, N> make_table(Enum34Kind kind, std::string_view class_name,
                                          const Enum34Entry<E, V> (&entries)[N]) {
  Enum34Table<E, V, N> table{kind, class_name, {}};
  for (std::size_t i = 0; i < N; ++i) table.entries[i] = entries[i];
  return table;
}

template <typename E, typename V, std::size_t N>
constexpr bool has_unique_values(const Enum34Table<E, V, N>& table) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (table.entries[i].value == table.entries[j].value) return false;
    }
  }
  return true;
}

}  // namespace enum34_detail

template <typename E>
concept Enum34 = std::is_enum_v<E> && requires(E e) { quarn_enum34_table(e); };

template <Enum34 E>
inline constexpr auto enum34_table_v = quarn_enum34_table(E{});

template <Enum34 E>
using enum34_value_t = typename decltype(enum34_table_v<E>)::value_type;

template <Enum34 E>
inline constexpr auto enum34_members_v = [] {
  constexpr auto& table = enum34_table_v<E>;
  std::array<E, table.entries.size()> members{};
  for (std::size_t i = 0; i < members.size(); ++i) members[i] = table.entries[i].member;
  return members;
}();

// The members of E in declaration order.
template <Enum34 E>
constexpr const auto& enum_values() {
  return enum34_members_v<E>;
}

template <Enum34 E>
constexpr std::size_t enum_size() {
  return enum34_table_v<E>.entries.size();
}

namespace enum34_detail {
template <Enum34 E>
constexpr const auto* find(E member) {
  for (const auto& entry : enum34_table_v<E>.entries) {
    if (entry.member == member) return &entry;
  }
  return static_cast<const std::remove_reference_t<decltype(enum34_table_v<E>.entries[0])>*>(nullptr);
}
}  // namespace enum34_detail

// Whether `x` is a member of E or equals the value of one.
template <Enum34 E, typename T>
constexpr bool enum_contains(const T& x) {
  for (const auto& entry : enum34_table_v<E>.entries) {
    if constexpr (std::is_same_v<T, E>) {
      if (entry.member == x) return true;
    } else if constexpr (requires { entry.value == x; }) {
      if (entry.value == x) return true;
    }
  }
  return false;
}

template <Enum34 E>
constexpr std::string_view enum_name(E member) {
  const auto* entry = enum34_detail::find(member);
  return entry ? entry->name : std::string_view();
}

template <Enum34 E>
constexpr enum34_value_t<E> enum_value(E member) {
  const auto* entry = enum34_detail::find(member);
  return entry ? entry->value : enum34_value_t<E>{};
}

template <Enum34 E, typename T>
constexpr std::optional<E> enum_from_value(const T& value) {
  for (const auto& entry : enum34_table_v<E>.entries) {
    if (entry.value == value) return entry.member;
  }
  return std::nullopt;
}

template <Enum34 E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& entry : enum34_table_v<E>.entries) {
    if (entry.name == name) return entry.member;
  }
  return std::nullopt;
}

// Whether the member's value equals its name.
template <Enum34 E>
constexpr bool no_value(E member) {
  if constexpr (std::is_convertible_v<enum34_value_t<E>, std::string_view>) {
    return std::string_view(enum_value(member)) == enum_name(member);
  } else {
    return false;
  }
}

// The text form: the value for integer and text enumerations, "Class.NAME" for the others.
template <Enum34 E>
std::string enum_text(E member) {
  constexpr auto& table = enum34_table_v<E>;
  if (enum34_detail::find(member) == nullptr) {
    return fmt::format("{}({})", table.class_name, static_cast<std::underlying_type_t<E>>(member));
  }
  switch (table.kind) {
    case Enum34Kind::INT:
    case Enum34Kind::TEXT:
      return text_form(enum_value(member));
    case Enum34Kind::PLAIN:
    case Enum34Kind::AUTO_NAME:
      break;
  }
  return fmt::format("{}.{}", table.class_name, enum_name(member));
}

// The debug form: "<Class.NAME>" when the value equals the name, else "<Class.NAME: value>".
template <Enum34 E>
std::string enum_debug_form(E member) {
  constexpr auto& table = enum34_table_v<E>;
  if (enum34_detail::find(member) == nullptr) return "<" + enum_text(member) + ">";
  if (no_value(member)) return fmt::format("<{}.{}>", table.class_name, enum_name(member));
  return fmt::format("<{}.{}: {}>", table.class_name, enum_name(member), debug_form(enum_value(member)));
}

}  // namespace quarn

template <typename E>
struct fmt::formatter<E, char, std::enable_if_t<quarn::Enum34<E>>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(E member, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn::enum_text(member), ctx);
  }
};

#define QUARN_ENUM34_ENUMERATOR_(Name, name, ...) name,
#define QUARN_ENUM34_INT_ENUMERATOR_(Name, name, ...) name = (__VA_ARGS__),
#define QUARN_ENUM34_ENTRY_(Name, name, ...) {#name, Name::name, __VA_ARGS__},
#define QUARN_ENUM34_INT_ENTRY_(Name, name, ...) {#name, Name::name, (__VA_ARGS__)},
#define QUARN_ENUM34_FOR_ENUMERATOR_(Name, element) QUARN_ENUM_ELEMENT_(QUARN_ENUM34_ENUMERATOR_, Name, element)
#define QUARN_ENUM34_FOR_INT_ENUMERATOR_(Name, element) QUARN_ENUM_ELEMENT_(QUARN_ENUM34_INT_ENUMERATOR_, Name, element)
#define QUARN_ENUM34_FOR_ENTRY_(Name, element) QUARN_ENUM_ELEMENT_(QUARN_ENUM34_ENTRY_, Name, element)
#define QUARN_ENUM34_FOR_INT_ENTRY_(Name, element) QUARN_ENUM_ELEMENT_(QUARN_ENUM34_INT_ENTRY_, Name, element)

#define QUARN_ENUM34_TABLE_(Name, Value, kind, entry_macro, ...)                                      \
  [[maybe_unused]] constexpr auto quarn_enum34_table(Name) {                                         \
    return ::quarn::enum34_detail::make_table<Name, Value>(                                          \
        kind, #Name, {QUARN_PP_FOR_EACH(entry_macro, Name, __VA_ARGS__)});                            \
  }                                                                                                   \
  static_assert(::quarn::enum34_detail::has_unique_values(::quarn::enum34_table_v<Name>), \
                "Enum has non-unique values")

#define QUARN_INT_ENUM34(Name, ...)                                                           \
  enum class Name : std::int64_t { QUARN_PP_FOR_EACH(QUARN_ENUM34_FOR_INT_ENUMERATOR_, Name, __VA_ARGS__) }; \
  QUARN_ENUM34_TABLE_(Name, std::int64_t, ::quarn::Enum34Kind::INT, QUARN_ENUM34_FOR_INT_ENTRY_, __VA_ARGS__)

#define QUARN_ENUM34(Name, ...)                                                               \
  enum class Name : std::int64_t { QUARN_PP_FOR_EACH(QUARN_ENUM34_FOR_INT_ENUMERATOR_, Name, __VA_ARGS__) }; \
  QUARN_ENUM34_TABLE_(Name, std::int64_t, ::quarn::Enum34Kind::PLAIN, QUARN_ENUM34_FOR_INT_ENTRY_, __VA_ARGS__)

#define QUARN_TEXT_ENUM34(Name, ...)                                                          \
  enum class Name { QUARN_PP_FOR_EACH(QUARN_ENUM34_FOR_ENUMERATOR_, Name, __VA_ARGS__) };     \
  QUARN_ENUM34_TABLE_(Name, std::string_view, ::quarn::Enum34Kind::TEXT, QUARN_ENUM34_FOR_ENTRY_, __VA_ARGS__)

#define QUARN_AUTO_NAME_ENUM34(Name, ...)                                                     \
  enum class Name { QUARN_PP_FOR_EACH(QUARN_ENUM34_FOR_ENUMERATOR_, Name, __VA_ARGS__) };     \
  QUARN_ENUM34_TABLE_(Name, std::string_view, ::quarn::Enum34Kind::AUTO_NAME, QUARN_ENUM34_FOR_ENTRY_, __VA_ARGS__)
