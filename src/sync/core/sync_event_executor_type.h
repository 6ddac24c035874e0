// The kinds of executor (value = name as text) and the events each kind handles: the command
// executors take every RENAME, MOVE, DELETE and LOCK_CHANGE and every event on a folder; the content
// executors take the CREATE and EDIT events of files, which transfer content. Constants; any thread.
#pragma once

#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

class SyncEvent;

struct SyncEventExecutorType {
  QUARN_ENUM_MEMBERS(std::string_view, COMMAND_SYNC_EVENTS, FILE_CONTENT_SYNC_EVENTS)

  // Whether executors of this kind handle the event; a text that is no kind raises `ValueError`.
  static bool can_handle(std::string_view executor_type, const SyncEvent& sync_event);
  // Raises `ValueError` for a text that is no kind.
  static void verify(std::string_view executor_type);
  // FILE_CONTENT_SYNC_EVENTS when that kind handles the event, else COMMAND_SYNC_EVENTS.
  static std::string_view get_executor_type(const SyncEvent& sync_event);
};

}  // namespace quarn
