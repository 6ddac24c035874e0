/*
 * Splits a multipart/form-data body into parts while it arrives in pieces of any size. The
 * constructor takes the boundary from the Content-Type header, each feed() appends to pending_ and
 * runs a state machine over it as far as the bytes allow, and finish() decides whether the body
 * ended where it may. A part's data goes to the sink the chooser returned for it, or else into
 * result_ up to max_kept_ bytes. The first error ends parsing for good and stays in result_.error.
 * parse_multipart does the same for a body already in memory.
 */
#include "local_service/multipart.h"

#include "local_service/util.h"

namespace quarn::local_service {
namespace {

// The headers of one part may not take more than this.
constexpr std::size_t kMaxPartHeaders = 16 * 1024;

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The value of `key` in a header like `form-data; name="file"; filename="x"`.
std::optional<std::string> header_parameter(std::string_view header, std::string_view key) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    auto semi = header.find(';', pos);
    std::string_view piece = header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    // Only the first '=' separates key from value, so `boundary=a=b` gives "a=b". A piece without
    // one, such as the leading `form-data`, is passed over.
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && iequals(trim(piece.substr(0, eq)), key)) {
      std::string value = trim(piece.substr(eq + 1));
      // The size check keeps a value that is a single quote character from counting as both its
      // opening and closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

}  // namespace

MultipartReader::MultipartReader(std::string_view content_type_header, SinkChooser chooser, std::size_t max_kept)
    : chooser_(std::move(chooser)), max_kept_(max_kept) {
  if (!iequals(trim(content_type_header.substr(0, content_type_header.find(';'))), "multipart/form-data")) {
    fail("Content-Type is not multipart/form-data");
    return;
  }
  auto boundary = header_parameter(content_type_header, "boundary");
  if (!boundary || boundary->empty()) {
    fail("multipart Content-Type without a boundary");
    return;
  }
  delimiter_ = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, not to the part's data. The first
  // delimiter of a body has none before it, so the preamble stage compares with delimiter_ alone.
  part_end_ = "\r\n" + delimiter_;
}

// Keeps the first error: later calls change nothing. Dropping the sink also releases whatever it
// captured.
void MultipartReader::fail(std::string message) {
  if (stage_ == Stage::failed) return;
  stage_ = Stage::failed;
  result_.error = std::move(message);
  pending_.clear();
  pending_.shrink_to_fit();
  sink_ = nullptr;
}

void MultipartReader::feed(std::string_view bytes) {
  if (stage_ == Stage::failed) return;
  pending_.append(bytes);
  for (;;) {
    switch (stage_) {
      case Stage::failed:
        return;
      case Stage::preamble:
        if (pending_.size() < delimiter_.size()) return;
        if (pending_.compare(0, delimiter_.size(), delimiter_) != 0) return fail("body does not start with the boundary");
        pending_.erase(0, delimiter_.size());
        stage_ = Stage::after_delimiter;
        break;
      case Stage::after_delimiter:
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          stage_ = Stage::closing;  // the closing delimiter; only a line break may follow
        } else if (pending_.compare(0, 2, "\r\n") == 0) {
          stage_ = Stage::headers;
        } else {
          return fail("boundary not followed by a line break");
        }
        pending_.erase(0, 2);
        break;
      case Stage::headers: {
        auto end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (pending_.size() > kMaxPartHeaders) return fail("part without the end of its headers");
          return;
        }
        // The headers are a view into pending_, so they must be used before the erase below.
        start_part(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + 4);
        stage_ = Stage::data;
        break;
      }
      case Stage::data: {
        auto end = pending_.find(part_end_);
        if (end == std::string::npos) {
          // The end of what came may be the start of the delimiter: keep that much back.
          std::size_t keep = part_end_.size() - 1;
          // With boundary "XY", part_end_ is 6 bytes and 5 are kept back: of "hello\r\n--X" only
          // "hello" is emitted, and a following "Y" completes the delimiter. Emitting everything
          // would pass delimiter bytes on as data.
          if (pending_.size() > keep) {
            emit(std::string_view(pending_).substr(0, pending_.size() - keep));
            if (stage_ == Stage::failed) return;
            pending_.erase(0, pending_.size() - keep);
          }
          return;
        }
        emit(std::string_view(pending_).substr(0, end));
        // emit() may have failed and emptied pending_; going on would overwrite the failed stage
        // and resume parsing.
        if (stage_ == Stage::failed) return;
        pending_.erase(0, end + part_end_.size());
        sink_ = nullptr;
        stage_ = Stage::after_delimiter;
        break;
      }
      case Stage::closing:
        // Accepts "", "\r" and "\r\n", since the final line break may itself arrive in two pieces.
        if (pending_.size() > 2 || std::string_view("\r\n").substr(0, pending_.size()) != pending_) {
          return fail("data after the closing boundary");
        }
        return;
    }
  }
}

// Needed after the last feed(), which merely waits when bytes are missing: a body cut short shows
// up as an error only here. An empty body fails too, still in the preamble stage.
void MultipartReader::finish() {
  switch (stage_) {
    case Stage::failed:
      return;
    case Stage::preamble:
      return fail("body does not start with the boundary");
    case Stage::after_delimiter:
      return fail("boundary not followed by a line break");
    case Stage::headers:
      return fail("part without the end of its headers");
    case Stage::data:
      return fail("part without a closing boundary");
    case Stage::closing:
      // A lone "\r", which feed() let pass as a possible beginning, is refused now that nothing
      // can follow.
      if (!pending_.empty() && pending_ != "\r\n") fail("data after the closing boundary");
      return;
  }
}

void MultipartReader::start_part(std::string_view headers) {
  MultipartPart part;
  part.content_type = "text/plain";
  std::size_t line_start = 0;
  while (line_start <= headers.size()) {
    auto line_end = headers.find("\r\n", line_start);
    std::string_view line = headers.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                         : line_end - line_start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = trim(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        part.name = header_parameter(value, "name").value_or("");
        // Stays empty when the header has no filename, which differs from a filename that is
        // present but blank.
        part.filename = header_parameter(value, "filename");
      } else if (iequals(name, "Content-Type")) {
        part.content_type = value;
      }
    }
    if (line_end == std::string_view::npos) break;
    line_start = line_end + 2;
  }
  // The chooser sees the part with its headers read but no data yet. Without a sink, emit()
  // collects the data in the entry pushed here, so the push must come before any data.
  sink_ = chooser_ ? chooser_(part) : nullptr;
  result_.parts.push_back(std::move(part));
}

void MultipartReader::emit(std::string_view data) {
  if (data.empty()) return;
  if (sink_) return sink_(data);
  auto& kept = result_.parts.back().data;
  // Comparing with the room left avoids overflow in a sum, and kept never exceeds max_kept_, so
  // the subtraction cannot wrap. With a limit of 10 and 8 bytes kept, 3 more fail and 2 still fit.
  if (data.size() > max_kept_ - kept.size()) return fail("part \"" + result_.parts.back().name + "\" is too large");
  kept.append(data);
}

MultipartResult parse_multipart(std::string_view content_type_header, std::string_view body) {
  MultipartReader reader(content_type_header);
  reader.feed(body);
  reader.finish();
  return std::move(reader.result());
}

}  // namespace quarn::local_service
