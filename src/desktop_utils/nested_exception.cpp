#include "desktop_utils/nested_exception.h"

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

}  // namespace quarn
