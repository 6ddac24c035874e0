// Content streams: sources of file content that are handed around before anyone reads them, and
// opened only when the reader starts them.
//
//   FileContentStream content([path] { return std::make_shared<FileStream>(path, O_RDONLY); });
//   ...                                   // passed to the uploader, nothing is open yet
//   content.start();                      // opens the file, once
//   std::string sha1 = pyfile_sha1(content);
//   content.close();
//
// A content stream is a ReadableStream, so the copy and hash functions of the file utilities take
// it directly. It opens its real stream once (`start`; a second start raises
// ContentStreamException); reading, telling and seeking before the start raise it too. `close`
// closes the opened stream and may be called any number of times, also on a stream that never
// started. The opened stream is owned through a shared pointer, so an opener may hand several
// content streams one real stream; two started content streams are equal when they are of the same
// class over the same real stream.
//
// Streams are move-only (a stream is never duplicated) and are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "desktop_utils/byte_stream.h"

namespace quarn {

class ContentStreamException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ContentStream : public ReadableStream {
 public:
  ~ContentStream() override = default;
  ContentStream(const ContentStream&) = delete;
  ContentStream& operator=(const ContentStream&) = delete;

  // Opens the real stream; raises ContentStreamException "Cannot start a stream twice." when it
  // was started before.
  void start();

  // Reads from the opened stream (see ReadableStream::read).
  std::optional<std::size_t> read(std::span<char> buffer) override;

  // Closes the opened stream, if one was opened; later calls do nothing.
  void close();

  bool is_started() const { return is_started_; }
  bool is_closed() const { return is_closed_; }
  // The opened stream, or nullptr before the start.
  ReadableStream* stream() const { return stream_.get(); }

  // The same object is equal to itself; otherwise both must have started (an assertion fails when
  // one has not), and they are equal when of the same class over the same opened stream.
  bool operator==(const ContentStream& other) const;

 protected:
  struct OpenedStream {
    std::shared_ptr<ReadableStream> stream;
    std::function<void()> close;  // closes `stream`
  };
  using Opener = std::function<OpenedStream()>;

  explicit ContentStream(Opener open);
  ContentStream(ContentStream&&) noexcept = default;
  ContentStream& operator=(ContentStream&&) noexcept = default;

  // Raises TypeError when `get_stream` holds no function.
  template <typename F>
  static const F& checked_opener(const F& get_stream);

  // The opened stream; raises ContentStreamException before the start.
  ReadableStream& opened_stream() const;

 private:
  Opener open_;
  std::shared_ptr<ReadableStream> stream_;
  std::function<void()> close_;
  bool is_started_ = false;
  bool is_closed_ = false;
};

// A content stream over a local file.
class FileContentStream final : public ContentStream {
 public:
  using GetStream = std::function<std::shared_ptr<FileStream>()>;

  // `get_stream` opens the file when the stream starts (TypeError when it is empty).
  explicit FileContentStream(GetStream get_stream);
  FileContentStream(FileContentStream&&) noexcept = default;
  FileContentStream& operator=(FileContentStream&&) noexcept = default;

  // The position in the opened file (ContentStreamException before the start).
  std::optional<std::uint64_t> tell() override;
  void seek(std::uint64_t position) override;

  FileStream* stream() const { return static_cast<FileStream*>(ContentStream::stream()); }
};

// The body of an HTTP response as the HTTPS transport hands it over: read it to its end, or close
// it to give the connection up.
class HTTPResponseBody : public ReadableStream {
 public:
  virtual void close() = 0;
};

// A content stream over the body of an HTTP response (a download).
class HTTPContentStream final : public ContentStream {
 public:
  using GetStream = std::function<std::shared_ptr<HTTPResponseBody>()>;

  // `get_stream` makes the request when the stream starts (TypeError when it is empty).
  explicit HTTPContentStream(GetStream get_stream);
  HTTPContentStream(HTTPContentStream&&) noexcept = default;
  HTTPContentStream& operator=(HTTPContentStream&&) noexcept = default;

  HTTPResponseBody* stream() const { return static_cast<HTTPResponseBody*>(ContentStream::stream()); }
};

}  // namespace quarn
