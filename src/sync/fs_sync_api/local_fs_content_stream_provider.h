// The content streams with which local files are uploaded, for both local sync APIs.
//
// `get_content_stream` hands out an unstarted stream. Starting it takes a snapshot: a plain file
// is copied, while its SHA-1 is computed, into an anonymous temporary file of the system's
// temporary folder (gone when closed), and the upload reads the copy, so the user may go on
// editing, moving or deleting the file meanwhile. When the copy does not fit on the disk the
// upload reads the file itself, from its start, with the SHA-1 of its whole content. A package is
// zipped into a temporary file. The item's path and native id come from the side's shadow, and the
// native id at the path must be the stored one before and after the snapshot. Every failure of
// the start leaves as SyncContentStreamException naming this side. A file changed within
// `local.upload.settle_time` (2 s), or changed while it is copied, is refused as a transient
// failure (TRANSIENT_ERROR): the event is retried a little later, so a file a program keeps writing is
// uploaded once it has been left alone, and never as a mix of two versions. Without
// `waits_for_writers` (a side whose files are reported once their writers closed them) only the
// check during the copy is made.
//
// The provider is built by a local sync API and keeps what its streams need in shared state, so a
// stream may outlive it; any thread may ask for streams, and each stream is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/local_os_fs/local_os_fs.h"
#include "sync/adapter/local_content_stream.h"
#include "sync/core/sync_side_monitor.h"

namespace quarn {

class LocalFSContentStreamProvider {
 public:
  // Makes the stream of the configured class (LocalContentStream, or the drive mode's form).
  using ContentStreamFactory = std::function<std::shared_ptr<LocalContentStream>(
      ItemID item_id, SyncContentStream::Opener get_streamable_object, std::int64_t sync_event_seq_no,
      LocalContentStream::GetPath get_path)>;

  // The factory of plain LocalContentStream objects.
  static ContentStreamFactory local_content_stream_factory();

  LocalFSContentStreamProvider(ContentStreamFactory content_stream_class,
                               std::shared_ptr<const SyncSideMonitor> logical_item_shadow,
                               std::shared_ptr<const LocalOSFS> local_os_fs, std::string adapter_id,
                               std::string adapter_name, bool waits_for_writers = true);

  std::shared_ptr<LocalContentStream> get_content_stream(const ItemID& item_id, std::int64_t sync_event_seq_no) const;

  // What the provider's streams share with it (defined in the source).
  struct Shared;

 private:
  ContentStreamFactory content_stream_class_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace quarn
