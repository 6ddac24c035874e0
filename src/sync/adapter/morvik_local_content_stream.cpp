/*
 * Announces an upload to the drive process around the base stream's own work. The opener given to
 * the base is wrapped so that a start first draws a request id and sends the start report; the
 * success hook sends the second report before the base's handling. Both go through report(), which
 * supplies the drive path and turns a failed call into a transient stream failure.
 */
#include "sync/adapter/morvik_local_content_stream.h"

#include <exception>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/exc_info.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "sync/core/item_access_failures.h"
#include "util/virtual_paths.h"

namespace quarn {

// The base is built before the members, so `this` is only stored in the wrapped opener here; the
// opener must not run until construction is over, and the stream must stay at its address.
MorvikLocalContentStream::MorvikLocalContentStream(ItemID item_id, Opener get_streamable_object,
                                                   std::int64_t sync_event_seq_no, GetPath get_path,
                                                   std::shared_ptr<MorvikChannelClient> morvik_client,
                                                   GetVPath get_vpath, NextRequestId next_request_id)
    : LocalContentStream(std::move(item_id), reporting_start(this, std::move(get_streamable_object)), sync_event_seq_no,
                         std::move(get_path)),
      morvik_client_(std::move(morvik_client)),
      get_vpath_(get_vpath ? std::move(get_vpath)
                           : GetVPath([](std::string_view path) { return get_vpath_from_path(path); })),
      next_request_id_(std::move(next_request_id)) {
  quarn_verify<TypeError>().is_not_none(morvik_client_, "The drive upload stream needs the drive channel's client.");
}

// The base opens the file through this opener when the stream starts, so the report comes first and
// a failed report opens nothing.
SyncContentStream::Opener MorvikLocalContentStream::reporting_start(MorvikLocalContentStream* self,
                                                                    Opener get_streamable_object) {
  if (!get_streamable_object) return get_streamable_object;
  return [self, open = std::move(get_streamable_object)](const ItemID& item_id) {
    self->report("reportUploadStarting", [self](MorvikChannelClient& client, const std::string& vpath) {
      // Drawing the id inside the reported call lets a raising id source fail the stream as a lost
      // report does. Draws of 41 and then 42 over two starts leave 42 for the success report.
      if (self->next_request_id_) self->request_id_ = self->next_request_id_();
      client.reportUploadStarting(vpath, self->request_id());
    });
    return open(item_id);
  };
}

// Kept only once derived: after a failure vpath_ is still empty and the next call tries again.
const std::string& MorvikLocalContentStream::vpath() {
  if (!vpath_) {
    const std::string& relative = path();
    vpath_ = parse_and_throw_item_access_exceptions("vpath", std::string(kLocalAdapterName),
                                                    [&] { return get_vpath_(relative); });
  }
  return *vpath_;
}

std::int64_t MorvikLocalContentStream::request_id() const { return request_id_.value_or(sync_event_seq_no()); }

void MorvikLocalContentStream::handle_upload_succeeded() {
  report("reportUploadSucceeded", [this](MorvikChannelClient& client, const std::string& vpath) {
    client.reportUploadSucceeded(vpath, request_id());
  });
  // A report that throws leaves this unreached, so the base's handling follows only a delivered
  // report.
  LocalContentStream::handle_upload_succeeded();
}

template <typename Report>
void MorvikLocalContentStream::report(std::string_view what, Report&& call) {
  // Resolved outside the try, so a path failure keeps its own classification instead of becoming a
  // transient report failure.
  const std::string& drive_path = vpath();
  const std::shared_ptr<MorvikChannelClient> client = morvik_client_;  // held for the call
  try {
    call(*client, drive_path);
  } catch (const std::exception& e) {
    QLOG_WARNING("{} failed for {} (sync event {}, request {}): {}", what, drive_path, sync_event_seq_no(),
                 request_id(), e.what());
    throw SyncContentStreamException(FSAPIResult(false, SyncFailureReason::TRANSIENT_ERROR, nullptr, nullptr,
                                                 ErrorInfo(current_exc_info()), std::string(kLocalAdapterName)));
  }
}

}  // namespace quarn
