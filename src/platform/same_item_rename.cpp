#include "platform/same_item_rename.h"

#include "desktop_utils/log/log.h"
#include "os/same_item_rename.h"

namespace quarn {

void rename_same_item(const std::string& source_sys_path, const std::string& destination_sys_path) {
  try {
    os::rename_same_item(source_sys_path, destination_sys_path);
  } catch (const os::ItemLeftAtTemporaryNameError& error) {
    QLOG_WARNING("Could not put {} back from {}: {}", error.source_sys_path(), error.temporary_sys_path(),
                 error.put_back_error().message());
    throw;
  }
}

}  // namespace quarn
