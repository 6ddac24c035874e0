/*
 * Keeps one process-wide pointer to the source of the sync root, which the getter copies out
 * before asking it.
 */
#include "util/sync_root.h"

#include <mutex>

#include "desktop_utils/quarn_assert.h"

namespace quarn {
namespace {

struct InstalledSource {
  std::mutex mutex;
  std::shared_ptr<const SyncRootSource> source;  // guarded by mutex
};

InstalledSource& installed() {
  static InstalledSource installed;
  return installed;
}

}  // namespace

void set_sync_root_source(std::shared_ptr<const SyncRootSource> source) {
  std::lock_guard guard(installed().mutex);
  installed().source = std::move(source);
}

std::string get_sync_root_sys_path() {
  std::shared_ptr<const SyncRootSource> source;
  {
    std::lock_guard guard(installed().mutex);
    // The copy keeps the source alive if another thread replaces it meanwhile.
    source = installed().source;
  }
  std::optional<std::string> root;
  if (source) root = source->sync_root_sys_path();
  // Covers a missing source, no value and an empty text alike.
  quarn_assert(root.has_value() && !root->empty(), "The preference SYNC_DIRECTORY_PATH is not set");
  return *root;
}

}  // namespace quarn
