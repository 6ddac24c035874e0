// The upload stream of a local file: a sync content stream whose opener hands over a local file (or
// a stable copy of it) and whose reads turn file-system failures into the stream's exception.
//
// `get_path` names the item below the sync folder; it runs at most once, when `path()` is first
// asked. The stream is made by the local side's content stream provider and used by the one
// executor thread that uploads its sync event (see sync/core/sync_content_stream.h). Closing it
// closes the file; an operating-system error while closing is logged and swallowed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "sync/core/sync_content_stream.h"

namespace quarn {

class LocalContentStream : public SyncContentStream {
 public:
  using GetPath = std::function<std::string()>;

  LocalContentStream(ItemID item_id, Opener get_streamable_object, std::int64_t sync_event_seq_no, GetPath get_path);

  // The item's path below the sync folder, computed on first use; a failure of the path function
  // raises SyncContentStreamException like a read failure.
  const std::string& path();

  // Reads the file and posts the chunk notification; operating-system and file-system errors, and
  // look-up errors of the shadow, raise SyncContentStreamException with their failed result.
  std::optional<std::size_t> read(std::span<char> buffer) override;

  // The file's length, leaving the position where it was (also when measuring fails); none for a
  // stream that cannot seek.
  std::optional<std::uint64_t> expected_content_length() override;

 private:
  GetPath get_path_;
  std::optional<std::string> path_;
};

}  // namespace quarn
