/*
 * Delays opening a real stream until the reader asks for it, then forwards reads to it and closes
 * it at most once. The derived classes supply an opener that returns the stream together with the
 * action that closes it, and the base class keeps both from the start onwards.
 */
#include "util/content_stream.h"

#include <typeinfo>
#include <utility>

#include "desktop_utils/errors.h"
#include "desktop_utils/quarn_assert.h"
#include "desktop_utils/quarn_verify.h"
#include "desktop_utils/type_name.h"

namespace quarn {

ContentStream::ContentStream(Opener open) : open_(std::move(open)) {}

template <typename F>
const F& ContentStream::checked_opener(const F& get_stream) {
  // Runs while the constructor builds its capture, so an empty function fails at construction and
  // not at the later start.
  quarn_verify<TypeError>().is_callable(get_stream);
  return get_stream;
}

void ContentStream::start() {
  quarn_verify<ContentStreamException>().false_(is_started_, "Cannot start a stream twice.");
  OpenedStream opened = open_();
  quarn_verify<ContentStreamException>().is_not_none(opened.stream, "The stream opener gave no stream.");
  // Set only after the opener has delivered a stream, so a start that failed can be tried again.
  is_started_ = true;
  stream_ = std::move(opened.stream);
  close_ = std::move(opened.close);
}

ReadableStream& ContentStream::opened_stream() const {
  if (!stream_) throw ContentStreamException("Cannot use a stream that has not started.");
  return *stream_;
}

std::optional<std::size_t> ContentStream::read(std::span<char> buffer) { return opened_stream().read(buffer); }

void ContentStream::close() {
  // Closing before the start leaves no mark, and the stream can still be started afterwards.
  if (!stream_ || is_closed_) return;
  // Marked before the call, so a close that throws is not repeated.
  is_closed_ = true;
  if (close_) close_();
}

bool ContentStream::operator==(const ContentStream& other) const {
  if (this == &other) return true;
  // Two streams that have not started both hold null and would otherwise compare as equal.
  quarn_assert_is_not_none(stream_, "Cannot compare {} that have not started.", short_type_name(typeid(*this)));
  quarn_assert_is_not_none(other.stream_, "Cannot compare {} that have not started.", short_type_name(typeid(*this)));
  return typeid(*this) == typeid(other) && stream_ == other.stream_;
}

FileContentStream::FileContentStream(GetStream get_stream)
    : ContentStream([get_stream = checked_opener(get_stream)] {
        std::shared_ptr<FileStream> file = get_stream();
        return OpenedStream{file, [file] { file->close(); }};
      }) {}

std::optional<std::uint64_t> FileContentStream::tell() { return opened_stream().tell(); }

void FileContentStream::seek(std::uint64_t position) { opened_stream().seek(position); }

HTTPContentStream::HTTPContentStream(GetStream get_stream)
    : ContentStream([get_stream = checked_opener(get_stream)] {
        std::shared_ptr<HTTPResponseBody> body = get_stream();
        return OpenedStream{body, [body] { body->close(); }};
      }) {}

}  // namespace quarn
