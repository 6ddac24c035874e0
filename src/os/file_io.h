// Small helpers for writing files through descriptors. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarn::os {

// Writes all of `data` to `fd` (retrying short writes and interrupted calls); `OSError` naming
// `path` on failure. The descriptor stays open.
void write_all(int fd, std::string_view data, const std::string& path);

}  // namespace quarn::os
