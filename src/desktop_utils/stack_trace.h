// Call stacks as the program prints them in logs and crash reports.
//
// `capture_stack` records return addresses only (cheap; usable from a signal handler once
// `prepare_stack_capture` has run on an ordinary thread); `format_stack` turns addresses into
// lines, oldest frame first, one entry per line:
//   File "src/sync/core/sync_thread.cpp", line 42, in quarn::SyncThread::run()
// Names come from the program's debug information; frames without it show the symbol or the
// address. Any thread may call these functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace quarn {

// Loads what capture_stack needs, so that later captures allocate nothing. Idempotent.
void prepare_stack_capture();

// Fills `frames` with the return addresses of the calling thread, innermost first, skipping the
// capture itself; returns how many were stored. Async-signal-safe after prepare_stack_capture.
std::size_t capture_stack(std::span<void*> frames);

// The addresses of the calling thread's stack, innermost first, without the `skip` innermost
// frames of the caller.
std::vector<void*> current_stack(std::size_t skip = 0);

// One line per frame, oldest first, joined with "\n" (no trailing line break).
std::string format_stack(std::span<void* const> frames);

// format_stack(current_stack()) of the caller.
std::string current_stack_text();

}  // namespace quarn
