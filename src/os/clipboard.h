// The system clipboard with the operations of the Windows clipboard interface, over the desktop's
// clipboard tools (wl-copy / wl-paste under Wayland, xclip or xsel under X11), each started with
// posix_spawnp and an argument vector.
//
// A thread opens the clipboard, empties it, sets its text and closes it; while one thread has it
// open, another's open fails with ERROR_ACCESS_DENIED, and operations of a thread that has not
// opened it fail with ERROR_CLIPBOARD_NOT_OPEN. An open also fails (ERROR_FAILURE_TO_OPEN) when no
// clipboard tool is found on PATH; setting the text fails with it when the tool does not end well
// in time. Any thread may call any function; one mutex guards the owner of the open clipboard and
// is never held while a tool runs.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::os {

inline constexpr int kErrorFailureToOpen = 0;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorClipboardNotOpen = 1418;

class ClipboardError : public std::runtime_error {
 public:
  ClipboardError(int winerror, const std::string& message) : std::runtime_error(message), winerror_(winerror) {}
  int winerror() const { return winerror_; }

 private:
  int winerror_;
};

void open_clipboard();
void empty_clipboard();
void set_clipboard_text(std::string_view text);
void close_clipboard();

// The clipboard's text (no open needed). Throws ClipboardError (ERROR_FAILURE_TO_OPEN).
std::string get_clipboard_text();

// The command lines of the first clipboard tool found on PATH: copy (text on standard input) and
// paste (text on standard output); empty when there is none.
struct ClipboardTool {
  std::vector<std::string> copy;
  std::vector<std::string> paste;
};
ClipboardTool find_clipboard_tool();

// Whether an executable of that name is on PATH.
bool is_on_path(std::string_view program);

}  // namespace quarn::os
