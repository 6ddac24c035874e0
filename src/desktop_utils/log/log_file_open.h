// Opening a log file for appending without being led elsewhere by what stands at its path.
//
// A log file lives in a folder the user may share, at a name anyone can predict. What is found at
// that name is used only when it is a regular file: a symbolic link is never followed (the log
// would be appended to the link's target), and a FIFO, a socket, a device or a folder is never
// opened for writing in a way that could block. Anything else is moved aside, under the name
// "<stem> (moved aside)<extension>" (or " (moved aside 2)", ...; never replacing an existing
// name), and a new file is made in its place. Nothing is deleted. A device (as /dev/null) is the
// system's: it is refused with ENODEV and left where it is.
//
// A free function; any thread may call it (the file handlers call it under their lock).
#pragma once

#include <string>

namespace quarn::log {

// The descriptor of the regular file at `path`, opened for appending (close-on-exec), created
// private to the user (0600) when missing. Throws std::system_error with the error of the call
// that failed when the file cannot be opened or what stands in its way cannot be moved aside.
int open_log_file_for_append(const std::string& path);

// The name that something standing at the log file's path is moved to: the path's stem followed
// by " (moved aside)" (or " (moved aside N)" for the index N > 1) and the path's extension.
std::string moved_aside_log_path(const std::string& path, int index);

}  // namespace quarn::log
