/*
 * Ties a content stream to one item and one sync event. The constructor hands the base class a
 * callback that runs the opener, checks the result against the event and copies its metadata into
 * members, which are filled only then. Reads go through the base class and report their length as
 * progress, while `tell` and `seek` act directly on the opened stream.
 */
#include "sync/core/sync_content_stream.h"

#include <fmt/format.h>

#include <stdexcept>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/quarn_verify.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "util/notification_center.h"

namespace quarn {

namespace {

std::string exception_text(const std::shared_ptr<const FSAPIResult>& fs_api_result) {
  return fmt::format("SyncContentStreamException fs_api_result: {}",
                     fs_api_result ? fs_api_result->to_string() : std::string("None"));
}

// Runs while the lambda's capture is initialised, so an empty opener fails at construction and not
// at the first opening.
const SyncContentStream::Opener& checked(const SyncContentStream::Opener& opener) {
  quarn_verify<TypeError>().is_callable(opener, "The content stream needs an opener.");
  return opener;
}

}  // namespace

SyncContentStreamException::SyncContentStreamException(std::shared_ptr<const FSAPIResult> fs_api_result)
    : ContentStreamException(exception_text(fs_api_result)), fs_api_result_(std::move(fs_api_result)) {}

// The callback captures `this` before `item_id_` and `sync_event_seq_no_` are initialised, so it
// must not run during base construction, and the object must stay at its address while the
// callback can run.
SyncContentStream::SyncContentStream(ItemID item_id, Opener opener, std::int64_t sync_event_seq_no)
    : ContentStream([this, opener = checked(opener)] { return open_streamable_object(opener); }),
      item_id_(std::move(item_id)),
      sync_event_seq_no_(sync_event_seq_no) {}

ContentStream::OpenedStream SyncContentStream::open_streamable_object(const Opener& opener) {
  StreamableObjectResult result = opener(item_id_);
  // Checked before any member is assigned, so a mismatch leaves the earlier state untouched.
  quarn_assert(result.seq_no == sync_event_seq_no_, "Content stream of sync event {} opened for sync event {}",
               sync_event_seq_no_, result.seq_no);
  quarn_verify<TypeError>().is_not_none(result.stream, "The opener gave no stream.");
  fs_adapter_id_ = result.adapter_id;
  content_created_at_ = result.content_created_at;
  content_updated_at_ = result.content_updated_at;
  is_package_ = result.is_package;
  sha1_ = result.sha1;
  OpenedStream opened{result.stream, result.close};
  // Must come last: it moves from `result`, whose fields are copied above.
  streamable_object_result_ = std::move(result);
  return opened;
}

std::optional<std::size_t> SyncContentStream::read_counted(std::span<char> buffer) {
  // The qualified name matters: a plain `read` would call the override below, which calls this
  // method again without end.
  std::optional<std::size_t> length = ContentStream::read(buffer);
  if (length) notify_chunk(*length);
  return length;
}

std::optional<std::size_t> SyncContentStream::read(std::span<char> buffer) { return read_counted(buffer); }

std::optional<std::uint64_t> SyncContentStream::tell() { return opened_stream().tell(); }

void SyncContentStream::seek(std::uint64_t position) { opened_stream().seek(position); }

ReadableStream& SyncContentStream::streamable_object() const {
  if (!ContentStream::stream()) throw std::runtime_error("content stream hasn't been started yet");
  return *ContentStream::stream();
}

void SyncContentStream::notify_chunk(std::size_t length) {
  // While notifications are disabled the running total stands still too: a 4096-byte read then
  // adds nothing to `transferred_content_size_`.
  if (length == 0 || !chunk_notification_enabled_) return;
  transferred_content_size_ += static_cast<std::int64_t>(length);
  NotificationCenter::get_shared_instance().notify(
      FileTransferProgressNotification(fs_adapter_id_.value_or(std::string()), FileTransferEventType::CHUNK_COMPLETED,
                                       item_id_, static_cast<std::int64_t>(length), sync_event_seq_no_),
      /*log_notification=*/false);
}

}  // namespace quarn
