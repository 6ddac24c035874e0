/*
 * Turns compiler-mangled names into readable ones and strips their qualification by scanning for
 * separators at bracket depth zero.
 */
#include "desktop_utils/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace quarn {

std::string demangle(const char* mangled_name) {
  int status = 0;
  // The demangler allocates its result with malloc, so it must be released with free.
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(mangled_name, nullptr, nullptr, &status), &std::free);
  if (status != 0 || !readable) return mangled_name;
  return readable.get();
}

std::string unqualified_name(std::string_view qualified) {
  // The last "::" outside template brackets and parentheses ends the qualification.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < qualified.size(); ++i) {
    char c = qualified[i];
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      --depth;
    } else if (depth == 0 && c == ':' && i + 1 < qualified.size() && qualified[i + 1] == ':') {
      // For "a::B<c::D>" start becomes 3 and stays there, since the inner "::" is at depth 1; the
      // result is "B<c::D>".
      start = i + 2;
      ++i;
    }
  }
  return std::string(qualified.substr(start));
}

}  // namespace quarn
