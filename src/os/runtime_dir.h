// The per-user folder for this program's runtime files (sockets, locks): "quarn-sync" inside
// $XDG_RUNTIME_DIR, or a private folder "/tmp/quarn-sync-<uid>" where that variable is not set.
//
// Free function; any thread may call it.
#pragma once

#include <filesystem>
#include <string_view>

namespace quarn::os {

// The folder, created 0700 when missing. A fallback folder that another user owns, or that others
// may enter, is refused with std::system_error (EPERM) rather than used.
std::filesystem::path user_runtime_dir();

// The folder `name` inside user_runtime_dir(), created 0700 when missing, with the same checks.
// `name` is one plain file name (no "/", not "." or ".."); anything else is std::invalid_argument.
std::filesystem::path user_runtime_subdir(std::string_view name);

}  // namespace quarn::os
