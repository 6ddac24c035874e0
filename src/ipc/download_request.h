// DownloadRequest: one content request of the drive process, `startFileDownload(requestId,
// quarnId)`, as it waits on the drive channel's download request queue. An empty entry on that
// queue (`QUIT_BACKGROUND_THREAD`) ends the downloader's worker. Immutable values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "util/lifo_queue.h"

namespace quarn::ipc {

class DownloadRequest {
 public:
  DownloadRequest(std::int64_t request_id, std::string quarn_id)
      : request_id_(request_id), quarn_id_(std::move(quarn_id)) {}

  std::int64_t request_id() const { return request_id_; }
  const std::string& quarn_id() const { return quarn_id_; }

  bool operator==(const DownloadRequest&) const = default;
  // "DownloadRequest(request_id=7, quarn_id=123)".
  std::string to_string() const { return fmt::format("DownloadRequest(request_id={}, quarn_id={})", request_id_, quarn_id_); }

 private:
  std::int64_t request_id_;
  std::string quarn_id_;
};

using DownloadQueueEntry = std::optional<DownloadRequest>;
inline const DownloadQueueEntry QUIT_BACKGROUND_THREAD = std::nullopt;

// Newest first; counts the requests not yet finished.
using DownloadRequestQueue = LifoQueue<DownloadQueueEntry>;

}  // namespace quarn::ipc
