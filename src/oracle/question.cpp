/*
 * Gives questions a default log text: the short name of their dynamic type.
 */
#include "oracle/question.h"

#include <typeinfo>

#include "desktop_utils/type_name.h"

namespace quarn {

std::string Question::to_string() const { return short_type_name(typeid(*this)); }

}  // namespace quarn
