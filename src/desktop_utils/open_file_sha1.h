// The SHA-1 of a file the caller has opened (through a verified folder, say), so that the digest is
// of the very item the caller examined, whatever happens to its path meanwhile.
//
// Free function without shared state; any thread, one file at a time.
#pragma once

#include <string>

#include "os/file.h"

namespace quarn {

// The lower-case hexadecimal SHA-1 of the file from its current position to its end. Throws what
// the file's reads throw (`OSError`).
std::string open_file_sha1(os::File& file);

}  // namespace quarn
