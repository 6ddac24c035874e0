/*
 * Adapts the general content stream to local files. Errors from reading and from finding the path
 * are translated under the local adapter's name, while system errors on close are only logged. The
 * path is looked up when first asked for and then remembered.
 */
#include "sync/adapter/local_content_stream.h"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_verify.h"
#include "log/log.h"
#include "sync/core/item_access_failures.h"

namespace quarn {

namespace {

// The opener's result with a close that logs and swallows operating-system errors.
SyncContentStream::Opener with_quiet_close(SyncContentStream::Opener opener) {
  // An empty opener is passed on as it is; wrapped, it would look callable and fail only when
  // used.
  if (!opener) return opener;
  return [opener = std::move(opener)](const ItemID& item_id) {
    StreamableObjectResult result = opener(item_id);
    if (result.close) {
      // The old close function is moved into the lambda before the assignment replaces it, so the
      // wrapper does not call itself.
      result.close = [close = std::move(result.close)] {
        try {
          close();
        } catch (const std::system_error& e) {
          QLOG_WARNING("OSError when close the local content stream: {}", e.what());
        }
      };
    }
    return result;
  };
}

}  // namespace

LocalContentStream::LocalContentStream(ItemID item_id, Opener get_streamable_object, std::int64_t sync_event_seq_no,
                                       GetPath get_path)
    : SyncContentStream(std::move(item_id), with_quiet_close(std::move(get_streamable_object)), sync_event_seq_no),
      get_path_(std::move(get_path)) {
  quarn_verify<TypeError>().is_callable(get_path_, "The local content stream needs a path function.");
}

const std::string& LocalContentStream::path() {
  // Stored only on success, so after a failed lookup the next call tries again.
  if (!path_) {
    path_ = parse_and_throw_item_access_exceptions("path", std::string(kLocalAdapterName), [&] { return get_path_(); });
  }
  return *path_;
}

std::optional<std::size_t> LocalContentStream::read(std::span<char> buffer) {
  return parse_and_throw_item_access_exceptions("read", std::string(kLocalAdapterName),
                                                [&] { return read_counted(buffer); });
}

// Measures the whole file, not what is left to read: at position 100 of a 4096-byte file it
// returns 4096 and the stream is back at 100. Gives none when the stream has no position or is not
// a `FileStream`.
std::optional<std::uint64_t> LocalContentStream::expected_content_length() {
  ReadableStream& stream = streamable_object();
  const std::optional<std::uint64_t> position = stream.tell();
  if (!position) return std::nullopt;
  auto* file = dynamic_cast<FileStream*>(&stream);
  if (!file) return std::nullopt;
  const off_t end = ::lseek(file->fd(), 0, SEEK_END);
  // Saved because the seek back may change `errno`; the position is restored before a failure is
  // thrown.
  const int error_number = errno;
  stream.seek(*position);
  if (end < 0) throw std::system_error(error_number, std::generic_category(), "cannot measure the content stream");
  return static_cast<std::uint64_t>(end);
}

}  // namespace quarn
