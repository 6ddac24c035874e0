// expect: use of deleted function
// A state compared with a plain member by == would silently mean full equality (a carrying FAILED
// is not equal to a plain FAILED); the comparison must say `is` or `same_state` instead.
#include "sync/core/sync_event_state.h"

bool is_failed(const quarn::SyncEventState& state) { return state == quarn::SyncEventState::FAILED; }
