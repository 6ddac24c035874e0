// The port's file attributes (os/file_attributes) as the program writes them: a file system that
// keeps no extended attributes is told in the log (DEBUG), as the attributes then only change the
// permissions. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quarn {

// os::set_file_attributes and os::set_file_attributes_at, with the log line; the same results and
// errors.
bool set_file_attributes(const std::string& sys_path, std::uint32_t attributes);
bool set_file_attributes_at(int folder_fd, const std::string& name, std::uint32_t attributes,
                            const std::string& sys_path);

}  // namespace quarn
