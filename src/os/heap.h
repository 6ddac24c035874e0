// The process heap as the system sees it.
//
// Free function; any thread (the allocator locks its own arenas).
#pragma once

namespace quarn::os {

// Hands the heap's free pages back to the system. The allocator keeps what a large pass of work
// freed (the queued changes of a first sync, a walk of a big tree) for later use; this returns it.
// Whether any memory was released.
bool release_free_heap();

}  // namespace quarn::os
