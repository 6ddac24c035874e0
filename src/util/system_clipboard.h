// Copying text to the system clipboard and reading it back; the shared-link command of the context
// menu copies links with `clipboard_copy`.
//
// A copy opens the clipboard (up to 3 attempts, 10 ms apart, while it is busy or cannot be opened),
// empties it, sets the text and closes it again whenever it was opened; any clipboard error ends in
// a ClipboardCopyException that carries it. Called from the user interface; any thread may call.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop_utils/enum.h"

namespace quarn {

QUARN_INT_ENUM34(WindowsClipboardErrorCode, (ERROR_CLIPBOARD_NOT_OPEN, 1418), (ERROR_ACCESS_DENIED, 5),
                 (ERROR_FAILURE_TO_OPEN, 0));

// A failed copy to the clipboard; its text is "ClipboardCopyException: <inner error>.".
class ClipboardCopyException : public std::runtime_error {
 public:
  explicit ClipboardCopyException(std::exception_ptr inner_exception = nullptr);
  // The error that made the copy fail (may be empty).
  std::exception_ptr inner_exception() const { return inner_exception_; }

 private:
  std::exception_ptr inner_exception_;
};

// Puts the text on the clipboard; ClipboardCopyException when that fails.
void clipboard_copy(std::string_view text);

// The clipboard's text; the clipboard layer's error (os::ClipboardError) when it cannot be read.
std::string clipboard_paste();

}  // namespace quarn
