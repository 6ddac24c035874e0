/*
 * Gives the text form of a progress notification: the base class's text, then the fields in
 * brackets, with "None" for an absent sequence number.
 */
#include "sync/core/file_transfer_progress_notification.h"

#include <fmt/format.h>

namespace quarn {

std::string FileTransferProgressNotification::to_string() const {
  return fmt::format("{}(fs_adapter_id: {}, event_type: {}, item_id: {}, size: {}, sync_event_seq_no: {})",
                     Notification::to_string(), fs_adapter_id_, event_type_, item_id_, size_,
                     sync_event_seq_no_ ? std::to_string(*sync_event_seq_no_) : std::string("None"));
}

}  // namespace quarn
