#include "desktop_utils/exc_info.h"

#include "desktop_utils/stack_trace.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quarn {
namespace {

std::string demangled_type_name(const std::type_info* type) {
  if (type == nullptr) return "unknown exception";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                    &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(type->name());
}

}  // namespace

ExcInfo current_exc_info() {
  ExcInfo info;
  info.exception = std::current_exception();
  info.traceback = current_stack_text();
  try {
    if (info.exception) std::rethrow_exception(info.exception);
  } catch (const std::exception& error) {
    info.type_name = demangled_type_name(&typeid(error));
    info.message = error.what();
  } catch (...) {
    info.type_name = demangled_type_name(abi::__cxa_current_exception_type());
  }
  return info;
}

std::string exception_debug_form(const ExcInfo& info) {
  if (info.message.empty()) return fmt::format("{}()", info.type_name);
  return fmt::format("{}({:?})", info.type_name, info.message);
}

}  // namespace quarn
