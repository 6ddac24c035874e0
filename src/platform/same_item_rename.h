// The port's rename of an item to another of its own names (os/same_item_rename) as the program
// uses it: an item left at its temporary name after a failure is told in the log (WARNING), so that
// the user can find it. Stateless; any thread.
#pragma once

#include <string>

namespace quarn {

// os::rename_same_item, with the log line; the same results and errors.
void rename_same_item(const std::string& source_sys_path, const std::string& destination_sys_path);

}  // namespace quarn
