/*
 * Turns listing pages from a byte stream into lines of a temporary file and later reads them back
 * one by one. append_page() runs the JSON parser over a PullBuffer, while PageReader builds one
 * item at a time and writes it out once it closes, so memory holds a single item rather than a
 * page. write_end_ moves only after a page has parsed and flushed, which makes it the commit
 * point: next_item() stops there, and a failed page is cut back to it. Both methods share the
 * file's position, so reading seeks again after a page was appended.
 */
#include "sync/scanner/quarn/gen4/quarn_listing_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <istream>
#include <streambuf>
#include <vector>

#include <fmt/format.h>

#include "os/bounded_json.h"

namespace quarn {
namespace {

// A stream buffer that pulls from a ReadableStream in pieces.
class PullBuffer final : public std::streambuf {
 public:
  explicit PullBuffer(ReadableStream& stream) : stream_(stream) {}
  // What the source raised, to be raised again once the parser gave up.
  std::exception_ptr failure() const { return failure_; }

 protected:
  // An exception is stored and turned into end of input, so the parser stops as on a cut-off text
  // and append_page() can report the real cause. An empty read counts as the end too.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    try {
      const std::optional<std::size_t> n = stream_.read(buffer_);
      if (!n || *n == 0) return traits_type::eof();
      setg(buffer_.data(), buffer_.data(), buffer_.data() + *n);
      return traits_type::to_int_type(*gptr());
    } catch (...) {
      failure_ = std::current_exception();
      return traits_type::eof();
    }
  }

 private:
  ReadableStream& stream_;
  std::array<char, 1 << 16> buffer_{};
  std::exception_ptr failure_;
};

// Writes the members of the top-level "items" array as lines; keeps "next_marker" and
// "complete"; skips every other top-level member.
class PageReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit PageReader(std::FILE* file) : file_(file) {}

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override { return value(v); }
  bool number_float(number_float_t v, const string_t&) override { return value(v); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override { return close(); }
  // One key buffer serves every level inside an item, because a key is used up by the value or
  // container right after it. top_key_ is kept apart, since it must last for the whole top-level
  // member.
  bool key(string_t& k) override {
    if (depth_ == 1) {
      top_key_ = k;
    } else if (!stack_.empty()) {
      key_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = fmt::format("the listing does not parse at byte {}: {}", position, e.what());
    return false;
  }

  QuarnListingPage page;
  bool saw_items = false;
  std::string error_;

 private:
  bool fail(std::string what) {
    error_ = std::move(what);
    return false;
  }
  bool in_items() const { return in_items_ && depth_ >= 2; }

  // A scalar: a member of an item being built, an item of its own, or a top-level member.
  bool value(nlohmann::json v) {
    if (!stack_.empty()) return add(std::move(v));
    if (depth_ == 0) return fail("the listing is not an object");
    if (depth_ == 1) {
      if (top_key_ == "next_marker" && v.is_string()) page.next_marker = v.get<std::string>();
      if (top_key_ == "complete" && v.is_boolean()) page.complete = v.get<bool>();
      return true;
    }
    if (in_items() && depth_ == 2) return fail("an item of the listing is not an object");
    return true;  // inside a skipped member
  }

  // A repeated key in an object overwrites the earlier value.
  bool add(nlohmann::json v) {
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
    } else {
      parent[key_] = std::move(v);
    }
    return true;
  }

  bool open(nlohmann::json container) {
    ++depth_;
    if (!stack_.empty()) {
      nlohmann::json& parent = *stack_.back();
      nlohmann::json* child = nullptr;
      if (parent.is_array()) {
        parent.push_back(std::move(container));
        child = &parent.back();
      } else {
        child = &(parent[key_] = std::move(container));
      }
      stack_.push_back(child);
      return true;
    }
    if (depth_ == 1) {
      if (!container.is_object()) return fail("the listing is not an object");
      return true;
    }
    if (depth_ == 2 && top_key_ == "items") {
      if (!container.is_array()) return fail("the listing's items are not a list");
      in_items_ = true;
      saw_items = true;
      return true;
    }
    // Only a container at depth 3 inside "items" starts an item. Those under other members just
    // change depth_, so that close() finds its way back to depth 1.
    if (in_items() && depth_ == 3) {
      if (!container.is_object()) return fail("an item of the listing is not an object");
      item_ = std::move(container);
      stack_.push_back(&item_);
    }
    return true;  // a skipped member: nothing is kept
  }

  bool close() {
    --depth_;
    if (!stack_.empty()) {
      stack_.pop_back();
      // An empty stack means that the item itself has closed, not something nested in it.
      if (stack_.empty()) return write_item();
      return true;
    }
    if (depth_ == 1 && in_items_) in_items_ = false;
    return true;
  }

  bool write_item() {
    // Compact output escapes line breaks within strings, so the newline added below is the line's
    // only one and getline() gets back exactly one item. Invalid UTF-8 is replaced instead of
    // raising an exception.
    line_ = item_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line_.push_back('\n');
    item_ = nullptr;
    if (std::fwrite(line_.data(), 1, line_.size(), file_) != line_.size()) {
      return fail(fmt::format("writing the listing's spool failed: {}", std::strerror(errno)));
    }
    ++page.item_count;
    return true;
  }

  std::FILE* file_;
  // Number of open containers: in {"items":[{"id":7}]} the outer object is 1, the list 2 and the
  // item 3.
  int depth_ = 0;
  bool in_items_ = false;
  std::string top_key_;
  std::string key_;
  nlohmann::json item_;
  // Path from item_ down to the container being filled; empty outside an item. The pointers stay
  // valid because only the innermost container grows: a finished child is popped before its parent
  // gets another element.
  std::vector<nlohmann::json*> stack_;
  std::string line_;
};

}  // namespace

QuarnListingSpool::QuarnListingSpool(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            fmt::format("cannot create the listing's spool in {}", folder.string()));
  }
  file_ = ::fdopen(fd, "w+");
  if (file_ == nullptr) {
    // close() may change errno, so it is saved first. The descriptor has to be closed here, as no
    // FILE owns it and the destructor does not run when the constructor throws.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "cannot open the listing's spool");
  }
}

QuarnListingSpool::~QuarnListingSpool() {
  if (file_ != nullptr) std::fclose(file_);
  // getline() allocates this buffer with malloc, hence free().
  std::free(line_);
}

QuarnListingPage QuarnListingSpool::append_page(ReadableStream& stream) {
  std::fseek(file_, write_end_, SEEK_SET);
  reading_ = false;
  PullBuffer buffer(stream);
  std::istream input(&buffer);
  PageReader reader(file_);
  bool parsed = false;
  try {
    // The final true is strict mode: further text after the closing brace fails the page.
    parsed = nlohmann::json::sax_parse(input, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& error) {
    reader.error_ = error.what();
  }
  std::string problem;
  // The source's failure is checked first, because it also shows up as a parse error on the
  // truncated text. The flush comes last and brings out write errors, such as a full disk, before
  // the page is committed.
  if (buffer.failure()) {
    try {
      std::rethrow_exception(buffer.failure());
    } catch (const std::exception& error) {
      problem = fmt::format("reading the listing failed: {}", error.what());
    }
  } else if (!parsed) {
    problem = reader.error_.empty() ? "the listing does not parse" : reader.error_;
  } else if (!reader.saw_items) {
    problem = "the listing has no items";
  } else if (std::fflush(file_) != 0) {
    problem = fmt::format("writing the listing's spool failed: {}", std::strerror(errno));
  }
  if (!problem.empty()) {
    // Buffered lines must go out before the cut; flushed later, they would land in the file after
    // the truncation.
    std::fflush(file_);
    if (::ftruncate(::fileno(file_), write_end_) != 0) {
      // The file only grows from here: later pages are written from write_end_ again.
    }
    throw ListingParseError(problem);
  }
  write_end_ = std::ftell(file_);
  item_count_ += reader.page.item_count;
  return reader.page;
}

std::optional<nlohmann::json> QuarnListingSpool::next_item() {
  if (read_at_ >= write_end_) return std::nullopt;
  if (!reading_) {
    std::fseek(file_, read_at_, SEEK_SET);
    reading_ = true;
  }
  const ssize_t n = ::getline(&line_, &line_capacity_, file_);
  if (n <= 0) {
    read_at_ = write_end_;
    return std::nullopt;
  }
  // n includes the newline, so read_at_ stays at a line start: lines of 10 and 5 bytes take it
  // from 0 to 10 to 15.
  read_at_ += n;
  return os::parse_bounded_json(std::string_view(line_, static_cast<std::size_t>(n)));
}

}  // namespace quarn
