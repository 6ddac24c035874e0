/*
 * Sorts sync events between the two kinds of executor by one test, `transfers_content`, which
 * `can_handle` and `get_executor_type` share, so that the two never disagree about an event.
 */
#include "sync/core/sync_event_executor_type.h"

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "sync/core/sync_event.h"

namespace quarn {

namespace {
bool transfers_content(const SyncEvent& sync_event) {
  const std::string_view type = sync_event.sync_event_type();
  // The type is tested first, so the new source item state is read only for a CREATE or EDIT;
  // there it must not be null.
  return (type == SyncEventType::CREATE || type == SyncEventType::EDIT) &&
         sync_event.new_source_item_state()->item_type() != ItemType::FOLDER;
}
}  // namespace

void SyncEventExecutorType::verify(std::string_view executor_type) {
  if (executor_type != FILE_CONTENT_SYNC_EVENTS && executor_type != COMMAND_SYNC_EVENTS) {
    throw ValueError(fmt::format("{} is not a sync event executor type", executor_type));
  }
}

bool SyncEventExecutorType::can_handle(std::string_view executor_type, const SyncEvent& sync_event) {
  verify(executor_type);
  return executor_type == FILE_CONTENT_SYNC_EVENTS ? transfers_content(sync_event) : !transfers_content(sync_event);
}

std::string_view SyncEventExecutorType::get_executor_type(const SyncEvent& sync_event) {
  return transfers_content(sync_event) ? FILE_CONTENT_SYNC_EVENTS : COMMAND_SYNC_EVENTS;
}

}  // namespace quarn
