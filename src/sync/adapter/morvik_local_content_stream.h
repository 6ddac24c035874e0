// The upload stream of a local file in the drive mode: a local content stream that tells the drive
// process when its upload starts (before the file is opened) and when the uploaded content has been
// stored, with the item's drive path and a request id: drawn anew for each start from the given
// source of upload request ids (sync/adapter/upload_request_ids, which keeps them growing across
// runs, as the drive requires) and repeated in the success report; without a source, the sync
// event's sequence number, which starts again at each run.
//
// The drive path is derived once, from `path()`, when it is first needed. A report that cannot be
// delivered fails the stream like an opening failure: SyncContentStreamException with a
// TRANSIENT_ERROR result of the local side, so the executor retries the event; a failed start
// report leaves the file unopened. Used by the one executor thread that uploads its event; the
// channel client is shared and serialises its own calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/adapter/local_content_stream.h"
#include "sync/adapter/morvik_channel_client.h"

namespace quarn {

class MorvikLocalContentStream final : public LocalContentStream {
 public:
  // The drive path of a path below the sync folder.
  using GetVPath = std::function<std::string(std::string_view path)>;
  // A new upload request id (UploadRequestIds::next); may raise.
  using NextRequestId = std::function<std::int64_t()>;

  // `morvik_client` is required (TypeError when null). `get_vpath` defaults to
  // get_vpath_from_path of the configured sync folder.
  MorvikLocalContentStream(ItemID item_id, Opener get_streamable_object, std::int64_t sync_event_seq_no,
                           GetPath get_path, std::shared_ptr<MorvikChannelClient> morvik_client,
                           GetVPath get_vpath = {}, NextRequestId next_request_id = {});

  // The item's drive path, derived from `path()` on first use.
  const std::string& vpath();

  // Reports the stored upload to the drive process, then does what the base does.
  void handle_upload_succeeded() override;

  // The request id of the last start report (before any: the one it would use without a source).
  std::int64_t request_id() const;

 private:
  static Opener reporting_start(MorvikLocalContentStream* self, Opener get_streamable_object);
  template <typename Report>
  void report(std::string_view what, Report&& call);

  std::shared_ptr<MorvikChannelClient> morvik_client_;
  GetVPath get_vpath_;
  NextRequestId next_request_id_;
  std::optional<std::string> vpath_;
  std::optional<std::int64_t> request_id_;  // drawn at the last start
};

}  // namespace quarn
