// The streamed multipart/form-data body of an upload, and the wrapper that turns the transport's
// small reads of it into reads of a fixed larger size.
//
//   MultipartRequestStream body({{"metadata", R"({"name":"a.txt","parent":{"id":"0"}})"},
//                                {"file", MultipartFile{"a.txt", file_stream}}});
//   headers[body.content_type_header().first] = body.content_type_header().second;
//   HttpFileWrapper wrapped(body, 1048576);  // what the transport reads
//
// The "metadata" field always comes first, whatever its place in the list; the other fields keep
// their order. File contents are never copied whole: a stream part is read from its stream as the
// body is read, so a body of any size takes a few buffers of memory. The announced length is exact.
//
// Owned by the caller that sends the request; one thread at a time. The streams of the parts must
// outlive the body and must not be read by anyone else while it is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop_utils/byte_stream.h"

namespace quarn {

// A file field. With no MIME type, the type is guessed from the file name; the name written in
// the part is `body_file_name`, or the file name when that is empty; with neither, the part names no
// file ("metadata" as JSON).
struct MultipartFile {
  std::string file_name;
  // Text (sent as its UTF-8 bytes), or a stream read from its current position to its end. A
  // stream's length is taken from its file (FileStream, FileContentStream) or its bytes
  // (MemoryReadStream) unless given.
  std::variant<std::string, std::shared_ptr<ReadableStream>> data;
  std::string mime_type;
  std::string body_file_name;
  std::optional<std::uint64_t> length;  // of a stream that is not a file
};

// A plain field is a text sent as "text/plain".
using MultipartValue = std::variant<std::string, MultipartFile>;
using MultipartFields = std::vector<std::pair<std::string, MultipartValue>>;

class MultipartRequestStream final : public ReadableStream {
 public:
  // Raises TypeError for a stream whose length cannot be found.
  explicit MultipartRequestStream(MultipartFields files);
  MultipartRequestStream(const MultipartRequestStream&) = delete;
  MultipartRequestStream& operator=(const MultipartRequestStream&) = delete;

  const std::string& boundary() const { return boundary_; }
  std::uint64_t total_length() const { return total_length_; }
  // ("Content-Type", "multipart/form-data; boundary=...") and ("Content-Length", "<total>").
  std::pair<std::string, std::string> content_type_header() const;
  std::pair<std::string, std::string> content_length_header() const;

  // Fills as much of `buffer` as the body still holds; 0 at the end.
  std::optional<std::size_t> read(std::span<char> buffer) override;
  // Up to `chunk_size` bytes (0 gives none); no value reads all that remains.
  std::string read(std::optional<std::size_t> chunk_size);
  // Rewinds every part, so the body can be sent again.
  void reset_cursor();

 private:
  struct Piece {
    std::string text;                        // when no stream
    std::shared_ptr<ReadableStream> stream;  // read from `start` for `length` bytes
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;  // bytes of this piece read so far
  };
  void add_text(std::string text);

  std::string boundary_;
  std::vector<Piece> pieces_;
  std::size_t cursor_ = 0;
  std::uint64_t total_length_ = 0;
};

// Reads `stream` in blocks of `force_read_size` bytes: a read asking for less is served from one
// such block. A read of the full size or more goes to the stream as asked.
class HttpFileWrapper final : public ReadableStream {
 public:
  HttpFileWrapper(ReadableStream& stream, std::size_t force_read_size);
  std::optional<std::size_t> read(std::span<char> buffer) override;
  void seek(std::uint64_t position) override;
  // Drops the block read ahead (after the wrapped stream was rewound).
  void reset() {
    block_.clear();
    block_offset_ = 0;
  }

 private:
  ReadableStream& stream_;
  std::size_t force_read_size_;
  std::string block_;
  std::size_t block_offset_ = 0;
};

inline constexpr std::size_t kForcedUploadReadSize = 1048576;

}  // namespace quarn
