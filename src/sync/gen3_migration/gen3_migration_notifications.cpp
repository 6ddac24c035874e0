/*
 * Formats the finished notification from its class name, leftover flag and folder name.
 */
#include "sync/gen3_migration/gen3_migration_notifications.h"

#include <fmt/format.h>

namespace quarn {

std::string Gen3MigrationFinishedNotification::to_string() const {
  return fmt::format("{}({} in {})", class_name, has_leftovers_, remaining_folder_name_);
}

}  // namespace quarn
