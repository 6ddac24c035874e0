/*
 * Looks inside a nested exception by rethrowing it, since an exception_ptr gives no other portable
 * access to its object, and strips the library's wrapper from a type name.
 */
#include "desktop_utils/nested_exception.h"

#include <string_view>

namespace quarn {

std::exception_ptr nested_exception_of(const std::exception_ptr& exception) {
  if (!exception) return nullptr;
  try {
    std::rethrow_exception(exception);
  } catch (const std::nested_exception& nested) {
    return nested.nested_ptr();
  } catch (...) {
    return nullptr;
  }
}

std::string thrown_type_name(std::string type_name) {
  constexpr std::string_view kNested = "std::_Nested_exception<";
  if (type_name.starts_with(kNested) && type_name.ends_with('>')) {
    // Drops the prefix and the closing bracket: "std::_Nested_exception<Foo>" becomes "Foo".
    type_name = type_name.substr(kNested.size(), type_name.size() - kNested.size() - 1);
  }
  return type_name;
}

}  // namespace quarn
