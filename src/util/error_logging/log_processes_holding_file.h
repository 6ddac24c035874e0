// Writes to the log which processes hold a file open, when the program cannot get at the file (the
// database wrapper calls it after all its attempts on a locked database failed). On Linux the
// open descriptors under /proc are scanned, for at most a few seconds, leaving out processes this
// user may not look at. Any thread; it can take a while.
#pragma once

#include <string>

namespace quarn {

void log_processes_holding_file(const std::string& file_sys_path);

}  // namespace quarn
