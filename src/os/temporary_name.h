// Names for temporary items beside the items they stand in for: unguessable, so that no other
// process can take the name first, and recognisable as ours by their middle part.
//
// Free functions without shared state; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace quarn::os {

// `name` followed by "-quarnsync-tmp-" and 30 random lower-case hexadecimal digits (120 bits).
// Throws std::runtime_error when the system has no random bytes to give.
std::string temporary_name(std::string_view name);

}  // namespace quarn::os
