// Readable names of C++ types, for error texts and log lines.
//
// `type_name<T>()` gives the qualified name ("quarn::Configuration"), `short_type_name<T>()` the
// name without its namespaces and enclosing classes ("Configuration"). Both work on the dynamic type
// of a polymorphic object through its `std::type_info`. Stateless; any thread may call.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace quarn {

// The readable form of a mangled type or symbol name; the input itself when it cannot be demangled.
std::string demangle(const char* mangled_name);

// `qualified` without its leading namespaces and enclosing classes; template arguments stay whole.
std::string unqualified_name(std::string_view qualified);

inline std::string type_name(const std::type_info& type) { return demangle(type.name()); }
inline std::string short_type_name(const std::type_info& type) { return unqualified_name(type_name(type)); }

template <typename T>
std::string type_name() {
  return type_name(typeid(T));
}

template <typename T>
std::string short_type_name() {
  return short_type_name(typeid(T));
}

}  // namespace quarn
