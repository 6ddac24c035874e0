// A line on standard error when the process dies of a fatal signal (a crash in code, or a signal
// sent by another process): the exception handler never sees these, and without it a command-line
// run would end without a word.
#pragma once

#include <string>

namespace quarn::os {

// From now on, SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT write `prefix`, the signal's name and
// `suffix` as one line to descriptor `fd`, then take their course as before (the handler that was
// installed before, or the default: the process ends by the signal). Calling it again replaces the
// texts. Only async-signal-safe calls run in the handler.
void report_fatal_signals(int fd, const std::string& prefix, const std::string& suffix);

}  // namespace quarn::os
