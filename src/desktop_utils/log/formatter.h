// Turns a record into the text of one log line, from a percent-style layout:
//
//   "%(asctime)s.%(msecs).03d %(process)d %(levelname)-7s %(threadName)-20.20s %(module)-21.21s %(message)s"
//
// Fields: asctime (the date format, local time), msecs, created, process, levelname, levelno,
// threadName, module, name, pathname, filename, lineno, funcName, message. A field takes a flag
// "-" (left-align) or "0" (numbers padded with zeros), a width and a precision (texts are cut to it, numbers padded with zeros to
// it); "%%" is a percent sign. An exception the record carries follows on the next lines.
//
// The layout is parsed once, when the formatter is made; a formatter is then immutable and may be
// shared by handlers and used by any thread at once.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_utils/log/record.h"

namespace quarn::log {

class Formatter {
 public:
  // Breaks a time into its local (or other) calendar fields; tests give gmtime_r.
  using Converter = std::tm* (*)(const std::time_t*, std::tm*);

  explicit Formatter(std::string layout = "%(message)s", std::string date_format = "%Y-%m-%d %H:%M:%S",
                     Converter converter = nullptr);

  // The line for the record, without a line break at its end.
  std::string format(const LogRecord& record) const;
  void format_to(const LogRecord& record, std::string& out) const;

  // The record's creation time in the date format.
  std::string format_time(const LogRecord& record) const;

  const std::string& layout() const { return layout_; }

 private:
  enum class Field { LITERAL, ASCTIME, MSECS, CREATED, PROCESS, LEVELNAME, LEVELNO, THREADNAME, MODULE,
                     NAME, PATHNAME, FILENAME, LINENO, FUNCNAME, MESSAGE };
  struct Part {
    Field field = Field::LITERAL;
    std::string literal;
    bool left = false;
    bool zero_pad = false;
    int width = 0;
    int precision = -1;
    char conversion = 's';
  };

  void append_time(const LogRecord& record, std::string& out) const;
  // The record's creation time in the date format, valid until the thread's next call.
  std::string_view time_text(const LogRecord& record) const;

  std::string layout_;
  std::string date_format_;
  Converter converter_;
  std::vector<Part> parts_;
};

}  // namespace quarn::log
