// Progress of one file transfer: a file event started or completed (posted by sync events), or a
// chunk of content transferred (posted by content streams). The sync progress manager listens.
//
// `fs_adapter_id` is the side whose transfer this is (the source side of the sync event); `size` is
// the item's full size for FILE_STARTED and FILE_COMPLETED and the chunk's bytes for
// CHUNK_COMPLETED. An immutable value; any thread may post or read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "desktop_utils/enum.h"
#include "util/native_id.h"
#include "util/notification.h"

namespace quarn {

struct FileTransferEventType {
  QUARN_ENUM_MEMBERS(std::string_view, FILE_STARTED, FILE_COMPLETED, CHUNK_COMPLETED)
};

class FileTransferProgressNotification final : public NotificationType<FileTransferProgressNotification> {
 public:
  static constexpr std::string_view class_name = "FileTransferProgressNotification";

  FileTransferProgressNotification(std::string fs_adapter_id, std::string_view event_type, ItemID item_id,
                                   std::int64_t size, std::optional<std::int64_t> sync_event_seq_no = std::nullopt)
      : fs_adapter_id_(std::move(fs_adapter_id)),
        event_type_(event_type),
        item_id_(std::move(item_id)),
        size_(size),
        sync_event_seq_no_(sync_event_seq_no) {}

  const std::string& fs_adapter_id() const { return fs_adapter_id_; }
  std::string_view event_type() const { return event_type_; }
  const ItemID& item_id() const { return item_id_; }
  std::int64_t size() const { return size_; }
  const std::optional<std::int64_t>& sync_event_seq_no() const { return sync_event_seq_no_; }

  auto fields() const { return std::tie(fs_adapter_id_, event_type_, item_id_, size_, sync_event_seq_no_); }
  // "FileTransferProgressNotification(fs_adapter_id: {}, event_type: {}, item_id: {}, size: {},
  // sync_event_seq_no: {})".
  std::string to_string() const override;

 private:
  std::string fs_adapter_id_;
  std::string_view event_type_;
  ItemID item_id_;
  std::int64_t size_;
  std::optional<std::int64_t> sync_event_seq_no_;
};

}  // namespace quarn
