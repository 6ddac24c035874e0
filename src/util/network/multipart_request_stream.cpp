/*
 * Builds a multipart/form-data body as a list of pieces, either text held in memory or a stream
 * read on demand, so large files are not loaded whole. The constructor lays out all pieces and
 * adds up their lengths, which lets the Content-Length header be given before any data is read.
 * read() then walks the pieces with a cursor, and reset_cursor() rewinds them so that the same
 * body can be sent again. HttpFileWrapper is separate: it turns small reads of a stream into
 * larger ones.
 */
#include "util/network/multipart_request_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "desktop_utils/errors.h"
#include "util/content_stream.h"
#include "util/network/content_type.h"

namespace quarn {
namespace {

std::string random_boundary() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out;
  for (int i = 0; i < 32; ++i) out += "0123456789abcdef"[digit(device)];
  return out;
}

// The bytes from the stream's position to its end.
std::uint64_t remaining_length(ReadableStream& stream, const MultipartFile& file) {
  // A length given by the caller wins and the stream is not examined; read() later holds the
  // stream to it.
  if (file.length) return *file.length;
  if (auto* memory = dynamic_cast<MemoryReadStream*>(&stream)) {
    const std::uint64_t position = memory->tell().value_or(0);
    return memory->size() > position ? memory->size() - position : 0;
  }
  FileStream* fs = dynamic_cast<FileStream*>(&stream);
  if (!fs) {
    // A FileContentStream is measured through the file stream it wraps.
    if (auto* content = dynamic_cast<FileContentStream*>(&stream)) fs = content->stream();
  }
  if (!fs) throw TypeError(fmt::format("The length of the data of part {} cannot be found", file.file_name));
  struct stat st {};
  if (::fstat(fs->fd(), &st) != 0) throw TypeError(fmt::format("Cannot stat the data of part {}", file.file_name));
  const std::uint64_t position = stream.tell().value_or(0);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A 1000-byte file at position 200 yields 800. A position past the end yields 0, where the
  // unsigned subtraction would wrap to a huge length.
  return size > position ? size - position : 0;
}

}  // namespace

MultipartRequestStream::MultipartRequestStream(MultipartFields files) : boundary_(random_boundary()) {
  auto metadata = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.first == "metadata"; });
  // Moves "metadata" to the front and keeps the order of the others: file, metadata, note becomes
  // metadata, file, note.
  if (metadata != files.end()) std::rotate(files.begin(), metadata, metadata + 1);

  for (auto& [name, value] : files) {
    std::string head = "--" + boundary_ + "\r\n";
    if (const auto* text = std::get_if<std::string>(&value)) {
      head += fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n", name);
      head += "Content-Type: text/plain\r\n\r\n";
      add_text(head + *text + "\r\n");
      continue;
    }
    auto& file = std::get<MultipartFile>(value);
    const std::string& shown_name = file.body_file_name.empty() ? file.file_name : file.body_file_name;
    // The type is guessed from file_name even when body_file_name is the name shown in the part.
    const std::string mime = file.mime_type.empty() ? guess_content_type(file.file_name) : file.mime_type;
    // A part without any file name (a JSON field with its own type) names none.
    head += shown_name.empty() ? fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n", name)
                               : fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n",
                                             name, shown_name);
    head += fmt::format("Content-Type: {}\r\n\r\n", mime);
    if (const auto* text = std::get_if<std::string>(&file.data)) {
      add_text(head + *text + "\r\n");
      continue;
    }
    auto stream = std::get<std::shared_ptr<ReadableStream>>(file.data);
    if (!stream) throw TypeError(fmt::format("Part {} has no stream", name));
    add_text(std::move(head));
    Piece piece;
    piece.stream = stream;
    // The stream may not be at its beginning; the body starts from where it stands now, and
    // reset_cursor() returns to this point.
    piece.start = stream->tell().value_or(0);
    piece.length = remaining_length(*stream, file);
    // Stream bytes are counted here, whereas add_text() counts its own.
    total_length_ += piece.length;
    pieces_.push_back(std::move(piece));
    add_text("\r\n");
  }
  add_text("--" + boundary_ + "--\r\n");
}

void MultipartRequestStream::add_text(std::string text) {
  total_length_ += text.size();
  // Neighbouring texts join into one piece, so the line break after one part and the head of the
  // next are copied together. A stream piece always ends the run.
  if (!pieces_.empty() && !pieces_.back().stream) {
    pieces_.back().text += text;
    pieces_.back().length += text.size();
    return;
  }
  Piece piece;
  // The length is taken before the move leaves the text unspecified.
  piece.length = text.size();
  piece.text = std::move(text);
  pieces_.push_back(std::move(piece));
}

std::pair<std::string, std::string> MultipartRequestStream::content_type_header() const {
  return {"Content-Type", "multipart/form-data; boundary=" + boundary_};
}

std::pair<std::string, std::string> MultipartRequestStream::content_length_header() const {
  return {"Content-Length", std::to_string(total_length_)};
}

// Fills the buffer across piece borders, so a short count means the body has ended. Zero comes
// back at the end of the body, and also for an empty buffer.
std::optional<std::size_t> MultipartRequestStream::read(std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size() && cursor_ < pieces_.size()) {
    Piece& piece = pieces_[cursor_];
    const std::uint64_t left = piece.length - piece.offset;
    if (left == 0) {
      ++cursor_;
      continue;
    }
    // Never asks a stream for more than its piece has left, so a file that grew after construction
    // adds no bytes beyond the announced length.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size() - filled));
    std::size_t got = 0;
    if (!piece.stream) {
      std::memcpy(buffer.data() + filled, piece.text.data() + piece.offset, want);
      got = want;
    } else {
      auto n = piece.stream->read(buffer.subspan(filled, want));
      // A read without a value is treated like an end of data, and both raise the error below.
      got = n.value_or(0);
      // A stream that ends before its announced length would make the body lie about its size.
      if (got == 0) throw ValueError("An upload part ended before its announced length");
    }
    piece.offset += got;
    filled += got;
  }
  return filled;
}

std::string MultipartRequestStream::read(std::optional<std::size_t> chunk_size) {
  std::string out;
  if (chunk_size) {
    out.resize(*chunk_size);
    // Shrinks the string to the bytes received, which are fewer than chunk_size only at the end of
    // the body.
    out.resize(read(std::span<char>(out.data(), out.size())).value_or(0));
    return out;
  }
  char block[65536];
  while (auto n = read(std::span<char>(block, sizeof block))) {
    if (*n == 0) break;
    out.append(block, *n);
  }
  return out;
}

void MultipartRequestStream::reset_cursor() {
  for (auto& piece : pieces_) {
    piece.offset = 0;
    // Returns to the recorded start and not to zero, so the second pass sends the same bytes the
    // length was computed from.
    if (piece.stream) piece.stream->seek(piece.start);
  }
  cursor_ = 0;
}

HttpFileWrapper::HttpFileWrapper(ReadableStream& stream, std::size_t force_read_size)
    : stream_(stream), force_read_size_(force_read_size) {}

std::optional<std::size_t> HttpFileWrapper::read(std::span<char> buffer) {
  // Buffered bytes go out first, to keep the stream's order. With a forced size of 1000 and reads
  // of 300, one block serves 300, 300, 300 and then 100; the next call fills a new block.
  if (block_offset_ < block_.size()) {
    const std::size_t n = std::min(buffer.size(), block_.size() - block_offset_);
    std::memcpy(buffer.data(), block_.data() + block_offset_, n);
    block_offset_ += n;
    return n;
  }
  // Reached only when the block is used up, so a large read can go straight to the stream without
  // skipping bytes.
  if (buffer.empty() || buffer.size() >= force_read_size_) return stream_.read(buffer);
  block_.resize(force_read_size_);
  std::size_t got = 0;
  // One forced read: the wrapped stream may give less at a time, so fill the block.
  while (got < block_.size()) {
    auto n = stream_.read(std::span<char>(block_.data() + got, block_.size() - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  block_.resize(got);
  block_offset_ = 0;
  // Nothing was read, so the stream has ended or has no data to give. Returning here also keeps
  // the call below from repeating without end: it is made only with a filled block, which it
  // serves at once.
  if (got == 0) return 0;
  return read(buffer);
}

void HttpFileWrapper::seek(std::uint64_t position) {
  // Bytes left in the block belong to the old position, and read() would hand them out before any
  // from the new one.
  reset();
  stream_.seek(position);
}

}  // namespace quarn
