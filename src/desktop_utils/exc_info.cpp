/*
 * Describes an exception by rethrowing it and reading it inside the handlers. The other functions
 * work on the resulting record: they pick its message or type name, add the stack, or format it.
 */
#include "desktop_utils/exc_info.h"

#include "desktop_utils/stack_trace.h"
#include "desktop_utils/type_name.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <typeinfo>

namespace quarn {

ExcInfo exc_info_of(const std::exception_ptr& exception) {
  ExcInfo info;
  info.exception = exception;
  if (!exception) return info;
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    // typeid of a reference gives the dynamic type, so a derived exception is named by its own
    // class.
    info.type_name = type_name(typeid(error));
    info.message = error.what();
  } catch (...) {
    // Inside this handler the runtime knows the type of any exception object.
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.type_name = type != nullptr ? quarn::type_name(*type) : std::string("unknown exception");
  }
  return info;
}

std::string exception_text(const std::exception_ptr& exception) {
  ExcInfo info = exc_info_of(exception);
  return info.message.empty() ? std::move(info.type_name) : std::move(info.message);
}

ExcInfo current_exc_info() {
  ExcInfo info = exc_info_of(std::current_exception());
  info.traceback = current_stack_text();
  return info;
}

std::string exception_debug_form(const ExcInfo& info) {
  if (info.message.empty()) return fmt::format("{}()", info.type_name);
  // `{:?}` quotes and escapes the message, so a line break in it shows as \n.
  return fmt::format("{}({:?})", info.type_name, info.message);
}

}  // namespace quarn
