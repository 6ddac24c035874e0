// The cause an exception was thrown with (std::throw_with_nested): the one place that looks
// inside a std::nested_exception, and the name of the type it was thrown as. Stateless; any thread.
#pragma once

#include <exception>
#include <string>

namespace quarn {

// The exception that a std::nested_exception carries, or null for an exception that carries none
// (and for no exception).
std::exception_ptr nested_exception_of(const std::exception_ptr& exception);

// The type an exception was thrown as, from its type name: std::throw_with_nested(E) throws a
// library class derived from E ("std::_Nested_exception<E>"), which stands here for E.
std::string thrown_type_name(std::string type_name);

}  // namespace quarn
