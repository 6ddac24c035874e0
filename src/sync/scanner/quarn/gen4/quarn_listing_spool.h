// The pages of a full listing as they arrive, parsed by a SAX reader straight from the answer's
// byte stream, never held as one document: every member of a page's "items" is written, one
// compact JSON text per line, to an unnamed temporary file, and read back one at a time while the
// listing is handed out. Besides its items a page may name "next_marker" (more pages follow) or
// say "complete": true (the listing is whole); a page with neither was cut short.
//
//   QuarnListingSpool spool(folder);
//   QuarnListingPage page = spool.append_page(stream);      // ListingParseError on a broken page
//   while (auto item = spool.next_item()) ...
//
// A page that fails half-way leaves nothing of itself in the spool. The file is created with
// O_TMPFILE (mode 0600) in the given folder and disappears with the spool, or with the process.
// One thread at a time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "desktop_utils/byte_stream.h"

namespace quarn {

class ListingParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct QuarnListingPage {
  std::size_t item_count = 0;
  std::optional<std::string> next_marker;
  bool complete = false;
};

class QuarnListingSpool {
 public:
  explicit QuarnListingSpool(const std::filesystem::path& folder);
  ~QuarnListingSpool();
  QuarnListingSpool(const QuarnListingSpool&) = delete;
  QuarnListingSpool& operator=(const QuarnListingSpool&) = delete;

  // Reads one page to the end of the stream. ListingParseError when the body is not a listing
  // page (or the stream failed); the spool is then as before the call.
  QuarnListingPage append_page(ReadableStream& stream);
  // The next spooled item in page order, or none after the last.
  std::optional<nlohmann::json> next_item();
  std::size_t item_count() const { return item_count_; }
  // Bytes of the spooled items.
  long spooled_bytes() const { return write_end_; }

 private:
  std::FILE* file_ = nullptr;
  long write_end_ = 0;  // where the next page goes
  long read_at_ = 0;    // where the next item is read
  std::size_t item_count_ = 0;
  bool reading_ = false;  // the file's position is at read_at_
  char* line_ = nullptr;  // getline's buffer
  std::size_t line_capacity_ = 0;
};

}  // namespace quarn
