/*
 * Wraps glibc's `malloc_trim`, asking for no spare padding to be kept.
 */
#include "os/heap.h"

#include <malloc.h>

namespace quarn::os {

bool release_free_heap() { return ::malloc_trim(0) != 0; }

}  // namespace quarn::os
