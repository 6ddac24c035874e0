// The cause an exception was thrown with (std::throw_with_nested): the one place that looks
// inside a std::nested_exception. Stateless; any thread.
#pragma once

#include <exception>

namespace quarn {

// The exception that a std::nested_exception carries, or null for an exception that carries none
// (and for no exception).
std::exception_ptr nested_exception_of(const std::exception_ptr& exception);

}  // namespace quarn
