// The content stream of one sync event: the bytes of a file travelling from the side where the
// event was seen to the side that replays it (a local file for an upload, a download response for
// a download).
//
// The source side's sync API makes the stream unopened and hands it to the executor, which passes
// it to the target side's operation; that operation starts (opens) and reads it. Opening calls the
// opener with the item id; the opener answers a `StreamableObjectResult`, from which the stream
// takes its adapter id, times, package flag and SHA-1. Every failure of opening or reading leaves
// as `SyncContentStreamException`, which carries the failed `FSAPIResult` the executor reports as
// the operation's result.
//
//   auto stream = source_api.get_content_stream(item_id, seq_no);   // nothing is open yet
//   try {
//     stream->start();
//     copy_content_stream(*stream, destination);
//   } catch (const SyncContentStreamException& e) {
//     return *e.fs_api_result();
//   }
//
// After every non-empty read the stream posts a FileTransferProgressNotification CHUNK_COMPLETED
// (unlogged, on the reading thread) and counts the bytes, unless the chunk notification is switched
// off (pyfile_sha1 switches it off while it hashes the stream).
//
// A stream belongs to the one executor thread that replays its event; it is not shared. It is not
// movable: its opener refers to the stream itself (hold it by shared_ptr).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "desktop_utils/byte_stream.h"
#include "sync/core/fs_api_result.h"
#include "sync/core/item_access_failures.h"
#include "util/content_stream.h"
#include "util/fs_errors.h"
#include "util/native_id.h"

namespace quarn {

// What an opener hands back: the opened byte source and what is known of the content. Immutable.
struct StreamableObjectResult {
  std::shared_ptr<ReadableStream> stream;
  std::int64_t seq_no = 0;
  std::string adapter_id;
  std::int64_t content_created_at = 0;  // POSIX seconds
  std::int64_t content_updated_at = 0;  // POSIX seconds
  bool is_package = false;
  std::optional<std::string> sha1;
  // Closes `stream`; none when the stream needs no closing beyond its release.
  std::function<void()> close = {};
};

// Raised by a content stream when opening or reading fails; `fs_api_result` is the failed result
// of the operation that needed the content. Its text is "SyncContentStreamException fs_api_result: {}".
class SyncContentStreamException : public ContentStreamException {
 public:
  explicit SyncContentStreamException(std::shared_ptr<const FSAPIResult> fs_api_result);
  explicit SyncContentStreamException(FSAPIResult fs_api_result)
      : SyncContentStreamException(std::make_shared<const FSAPIResult>(std::move(fs_api_result))) {}

  const std::shared_ptr<const FSAPIResult>& fs_api_result() const { return fs_api_result_; }

 private:
  std::shared_ptr<const FSAPIResult> fs_api_result_;
};

class SyncContentStream : public ContentStream, public ChunkTransferProgressNotifying {
 public:
  using Opener = std::function<StreamableObjectResult(const ItemID& item_id)>;

  // `opener` (TypeError when empty) runs at `start()`; it must answer a result for
  // `sync_event_seq_no` (an assertion fails otherwise).
  SyncContentStream(ItemID item_id, Opener opener, std::int64_t sync_event_seq_no);
  ~SyncContentStream() override = default;
  SyncContentStream(SyncContentStream&&) = delete;
  SyncContentStream& operator=(SyncContentStream&&) = delete;

  // Reads from the opened stream and posts the chunk notification.
  std::optional<std::size_t> read(std::span<char> buffer) override;
  // The opened stream's position (ContentStreamException before the start).
  std::optional<std::uint64_t> tell() override;
  void seek(std::uint64_t position) override;

  // The length of the content, when the stream can tell it.
  virtual std::optional<std::uint64_t> expected_content_length() = 0;

  // Called by the cloud side once the uploaded content is stored; nothing here.
  virtual void handle_upload_succeeded() {}

  void disable_chunk_file_transfer_progress_notification() override { chunk_notification_enabled_ = false; }
  void enable_chunk_file_transfer_progress_notification() override { chunk_notification_enabled_ = true; }
  bool chunk_file_transfer_progress_notification_enabled() const { return chunk_notification_enabled_; }

  const ItemID& item_id() const { return item_id_; }
  std::int64_t sync_event_seq_no() const { return sync_event_seq_no_; }
  // None until the stream is opened, then the opener's values.
  const std::optional<std::string>& fs_adapter_id() const { return fs_adapter_id_; }
  const std::optional<std::int64_t>& content_created_at() const { return content_created_at_; }
  const std::optional<std::int64_t>& content_updated_at() const { return content_updated_at_; }
  virtual std::optional<bool> is_package() { return is_package_; }
  const std::optional<std::string>& sha1() const { return sha1_; }
  // Bytes read and counted so far.
  std::int64_t transferred_content_size() const { return transferred_content_size_; }

  // The opened byte source; std::runtime_error "content stream hasn't been started yet" before.
  ReadableStream& streamable_object() const;
  // The opener's result, none before the start.
  const std::optional<StreamableObjectResult>& streamable_object_result() const { return streamable_object_result_; }

 protected:
  // Reads the opened stream without the notification (variants wrap it with their error mapping).
  std::optional<std::size_t> read_counted(std::span<char> buffer);

 private:
  OpenedStream open_streamable_object(const Opener& opener);
  void notify_chunk(std::size_t length);

  ItemID item_id_;
  std::int64_t sync_event_seq_no_;
  std::optional<std::string> fs_adapter_id_;
  std::optional<std::int64_t> content_created_at_;
  std::optional<std::int64_t> content_updated_at_;
  std::optional<bool> is_package_;
  std::optional<std::string> sha1_;
  std::int64_t transferred_content_size_ = 0;
  bool chunk_notification_enabled_ = true;
  std::optional<StreamableObjectResult> streamable_object_result_;
};

// Runs `function` (which makes a stream or a part of one) with operating-system errors turned
// into file-system errors, and raises SyncContentStreamException with the failed result of the
// item-access error mapping for what it raises; other exceptions pass through. `adapter_name`
// names the failing side. A SyncContentStreamException raised inside passes through unchanged.
template <typename Function>
decltype(auto) parse_and_throw_item_access_exceptions(std::string_view function_name,
                                                      const std::optional<std::string>& adapter_name,
                                                      Function&& function) {
  try {
    return quarn_convert_os_errors(function_name, std::forward<Function>(function));
  } catch (const SyncContentStreamException&) {
    throw;
  } catch (...) {
    throw SyncContentStreamException(item_access_failure_result(function_name, adapter_name));
  }
}

}  // namespace quarn
