/*
 * Compiles a percent-style layout into a list of literal and field parts, then renders records by
 * walking that list. The constructor does the parsing and throws std::invalid_argument on a
 * malformed layout, so rendering has no syntax left to check. format_to picks the record's value
 * for each part and passes it through append_text or append_number, which apply alignment, width
 * and precision. Date text comes from time_text, which keeps its last result in a thread-local
 * cache, so threads sharing a formatter need no lock here.
 */
#include "desktop_utils/log/formatter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace quarn::log {

namespace {

constexpr std::array<std::pair<std::string_view, int>, 14> kFieldNames{{
    {"asctime", 1}, {"msecs", 2}, {"created", 3}, {"process", 4}, {"levelname", 5},
    {"levelno", 6}, {"threadName", 7}, {"module", 8}, {"name", 9}, {"pathname", 10},
    {"filename", 11}, {"lineno", 12}, {"funcName", 13}, {"message", 14},
}};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts lead bytes only, so malformed UTF-8 yields some count rather than an error.
std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

// The first `limit` characters of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      // Cuts just before the character after the last one kept, so a multi-byte character is never
      // split: with limit 1, "éa" gives the two bytes of "é".
      if (seen == limit) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// Whether every byte is below 0x80: then bytes and characters are the same.
bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// Width and precision count characters, not bytes. Text longer than the width is kept whole; only
// a precision shortens it.
void append_text(std::string_view text, bool left, int width, int precision, std::string& out) {
  if (width <= 0 && precision < 0) {
    out += text;
    return;
  }
  const bool ascii = is_ascii(text);
  if (precision >= 0) {
    text = ascii ? text.substr(0, static_cast<std::size_t>(precision))
                 : first_characters(text, static_cast<std::size_t>(precision));
  }
  // Measured after the cut, so the padding fits what is really written: with "-7", "INFO" gets
  // three spaces after it.
  std::size_t length = width > 0 ? (ascii ? text.size() : count_characters(text)) : 0;
  std::size_t pad = width > 0 && length < static_cast<std::size_t>(width) ? width - length : 0;
  if (!left) out.append(pad, ' ');
  out += text;
  if (left) out.append(pad, ' ');
}

void append_number(long long value, bool left, bool zero_pad, int width, int precision, std::string& out) {
  // Precision is a minimum number of digits here, not a cut. Left alignment cancels the zero flag,
  // because zeros on the right would change the number.
  int digits_wanted = std::max(precision, zero_pad && !left ? width : 0);
  fmt::format_int plain(value);
  if (digits_wanted <= static_cast<int>(plain.size())) {
    append_text(std::string_view(plain.data(), plain.size()), left, width, -1, out);
    return;
  }
  fmt::memory_buffer digits;
  // For "%(msecs).03d" the precision is 3, so 7 becomes "007". A minus sign counts towards the
  // width given to fmt.
  fmt::format_to(std::back_inserter(digits), "{:0{}d}", value, digits_wanted);
  append_text(std::string_view(digits.data(), digits.size()), left, width, -1, out);
}

std::string_view base_name(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  // A path without a separator is returned whole.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The last date text of a thread and formatter. Trivially destructible, so that records logged
// while the thread ends (by destructors of other thread-local objects) still find it.
struct TimeCache {
  const void* owner = nullptr;
  std::time_t second = -1;
  std::array<char, 128> text{};
  std::size_t size = 0;
};

}  // namespace

Formatter::Formatter(std::string layout, std::string date_format, Converter converter)
    : layout_(std::move(layout)), date_format_(std::move(date_format)),
      converter_(converter != nullptr ? converter : &::localtime_r) {
  std::string literal;
  // Ends the current run of plain text; the exchange leaves `literal` empty for the next run, and
  // empty runs add no part.
  auto flush_literal = [&] {
    if (!literal.empty()) parts_.push_back(Part{.literal = std::exchange(literal, {})});
  };
  const std::string& s = layout_;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      literal += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    std::size_t close = s.find(')', i);
    if (i + 1 >= s.size() || s[i + 1] != '(' || close == std::string::npos) {
      throw std::invalid_argument(fmt::format("Invalid log line layout {:?} at {}", layout_, i));
    }
    // `close` is at least i + 2 here, so the length cannot underflow: in "%(msecs).03d" i is 0 and
    // `close` is 7, which gives the five characters of "msecs".
    std::string_view name = std::string_view(s).substr(i + 2, close - i - 2);
    Part part;
    for (const auto& [text, id] : kFieldNames) {
      if (text == name) part.field = static_cast<Field>(id);
    }
    if (part.field == Field::LITERAL) {
      throw std::invalid_argument(fmt::format("Unknown field {:?} in log line layout {:?}", name, layout_));
    }
    std::size_t p = close + 1;
    for (; p < s.size() && (s[p] == '-' || s[p] == '0'); ++p) {
      (s[p] == '-' ? part.left : part.zero_pad) = true;
    }
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') part.width = part.width * 10 + (s[p++] - '0');
    if (p < s.size() && s[p] == '.') {
      // A bare "." means precision 0, which cuts texts to nothing, unlike the default -1, which
      // means no precision.
      part.precision = 0;
      ++p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') part.precision = part.precision * 10 + (s[p++] - '0');
    }
    if (p >= s.size() || (s[p] != 's' && s[p] != 'd' && s[p] != 'f')) {
      throw std::invalid_argument(fmt::format("Invalid conversion in log line layout {:?}", layout_));
    }
    part.conversion = s[p];
    // The text before the field must be stored first, since parts are rendered in list order.
    flush_literal();
    parts_.push_back(std::move(part));
    // Leaves `i` on the conversion letter; the loop's increment then steps past it.
    i = p;
  }
  flush_literal();
}

std::string Formatter::format(const LogRecord& record) const {
  std::string out;
  out.reserve(160);
  format_to(record, out);
  return out;
}

std::string Formatter::format_time(const LogRecord& record) const {
  std::string out;
  append_time(record, out);
  return out;
}

std::string_view Formatter::time_text(const LogRecord& record) const {
  // Many records share a second: keep the last text per thread and formatter.
  thread_local TimeCache cache;
  // Floor, not truncation, so a time half a second before the epoch falls in second -1 rather than
  // 0.
  std::time_t second = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(record.created).time_since_epoch().count());
  if (cache.owner != this || cache.second != second) {
    std::tm parts{};
    converter_(&second, &parts);
    // strftime returns 0 when the text and its terminator do not fit the array; the date is then
    // empty.
    cache.size = std::strftime(cache.text.data(), cache.text.size(), date_format_.c_str(), &parts);
    cache.owner = this;
    cache.second = second;
  }
  return std::string_view(cache.text.data(), cache.size);
}

void Formatter::append_time(const LogRecord& record, std::string& out) const { out += time_text(record); }

// Appends to `out` without clearing it, so a caller reusing a string must empty it first.
void Formatter::format_to(const LogRecord& record, std::string& out) const {
  for (const Part& part : parts_) {
    switch (part.field) {
      case Field::LITERAL: out += part.literal; break;
      case Field::ASCTIME: append_text(time_text(record), part.left, part.width, part.precision, out); break;
      case Field::MSECS: append_number(record.msecs(), part.left, part.zero_pad, part.width, part.precision, out); break;
      case Field::CREATED: {
        double seconds = std::chrono::duration<double>(record.created.time_since_epoch()).count();
        // Precision sets the decimals, six by default, so 1.5 with ".3" gives "1.500". It is used
        // up here, and -1 is passed on so that append_text does not cut the number to three
        // characters.
        append_text(fmt::format("{:.{}f}", seconds, part.precision >= 0 ? part.precision : 6), part.left,
                    part.width, -1, out);
        break;
      }
      case Field::PROCESS: append_number(record.process, part.left, part.zero_pad, part.width, part.precision, out); break;
      case Field::LEVELNAME:
        append_text(record.level_name(), part.left, part.width, part.precision, out);
        break;
      case Field::LEVELNO:
        append_number(static_cast<int>(record.level), part.left, part.zero_pad, part.width, part.precision, out);
        break;
      case Field::THREADNAME: append_text(record.thread_name, part.left, part.width, part.precision, out); break;
      case Field::MODULE: append_text(record.module(), part.left, part.width, part.precision, out); break;
      case Field::NAME: append_text(record.name, part.left, part.width, part.precision, out); break;
      case Field::PATHNAME: append_text(record.pathname, part.left, part.width, part.precision, out); break;
      case Field::FILENAME:
        append_text(base_name(record.pathname), part.left, part.width, part.precision, out);
        break;
      case Field::LINENO: append_number(record.lineno, part.left, part.zero_pad, part.width, part.precision, out); break;
      case Field::FUNCNAME: append_text(record.func_name, part.left, part.width, part.precision, out); break;
      case Field::MESSAGE: append_text(record.get_message(), part.left, part.width, part.precision, out); break;
    }
  }
  // The line break goes in only when there is exception text to follow, so other records stay on
  // the layout's own lines.
  if (record.exc_info && !record.exc_info->empty()) {
    out += '\n';
    out += record.exc_info->format();
  }
}

}  // namespace quarn::log
