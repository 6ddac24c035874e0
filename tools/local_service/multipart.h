// Reads a multipart/form-data body byte for byte (uploads): the boundary from the Content-Type,
// then each part's headers and data. The reader takes the body in pieces as it arrives, so the
// data of a large part can go elsewhere (a file being hashed) instead of being held. One thread at
// a time; parse_multipart is stateless.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::local_service {

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;  // empty for parts whose data went to a sink
};

struct MultipartResult {
  std::vector<MultipartPart> parts;
  std::string error;  // empty when the body is well formed
};

class MultipartReader {
 public:
  using DataSink = std::function<void(std::string_view)>;
  // Called once the headers of a part are read: where its data goes. An empty sink keeps the data
  // in the part (an error when it exceeds the reader's `max_kept` bytes).
  using SinkChooser = std::function<DataSink(const MultipartPart& part)>;

  MultipartReader(std::string_view content_type_header, SinkChooser chooser = {},
                  std::size_t max_kept = static_cast<std::size_t>(-1));
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next piece of the body. After an error the rest is ignored.
  void feed(std::string_view bytes);
  // The body ended: a body that stops early is an error.
  void finish();
  const MultipartResult& result() const { return result_; }
  MultipartResult& result() { return result_; }

 private:
  enum class Stage { preamble, after_delimiter, headers, data, closing, failed };
  void fail(std::string message);
  void start_part(std::string_view headers);
  void emit(std::string_view data);

  std::string delimiter_;     // "--" + boundary
  std::string part_end_;      // "\r\n" + delimiter_
  SinkChooser chooser_;
  std::size_t max_kept_;
  Stage stage_ = Stage::preamble;
  std::string pending_;       // bytes not yet decided on (at most a header block or a delimiter)
  DataSink sink_;             // of the current part
  MultipartResult result_;
};

MultipartResult parse_multipart(std::string_view content_type_header, std::string_view body);

}  // namespace quarn::local_service
