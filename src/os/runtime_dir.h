// The per-user folder for this program's runtime files (sockets, locks): "quarn-sync" inside
// $XDG_RUNTIME_DIR, or a private folder "/tmp/quarn-sync-<uid>" where that variable is not set.
//
// Free function; any thread may call it.
#pragma once

#include <filesystem>

namespace quarn::os {

// The folder, created 0700 when missing. A fallback folder that another user owns, or that others
// may enter, is refused with std::system_error (EPERM) rather than used.
std::filesystem::path user_runtime_dir();

}  // namespace quarn::os
