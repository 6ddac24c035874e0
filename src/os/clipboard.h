// The system clipboard with the operations of the Windows clipboard interface. While the program
// runs a window, the clipboard is that of its toolkit (the user interface installs it with
// `set_toolkit_clipboard`); without one (a run without a display) the desktop's clipboard tools
// serve it (wl-copy / wl-paste under Wayland, xclip or xsel under X11), each started with
// posix_spawnp and an argument vector.
//
// A thread opens the clipboard, empties it, sets its text and closes it; while one thread has it
// open, another's open fails with ERROR_ACCESS_DENIED, and operations of a thread that has not
// opened it fail with ERROR_CLIPBOARD_NOT_OPEN. An open also fails (ERROR_FAILURE_TO_OPEN) when
// there is neither a toolkit's clipboard nor a clipboard tool on PATH; setting the text fails with it
// when the toolkit refuses it or the tool does not end well in time. Any thread may call any
// function; one mutex guards the owner of the open clipboard, another the toolkit's clipboard, and
// neither is held while the toolkit or a tool runs.
#pragma once

#include <functional>
#include <optional>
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

// The clipboard of the toolkit that runs the program's window: `set_text` answers whether the text
// was set, `text` the clipboard's text (no value when it could not be read). Both may be called from
// any thread and carry the call to the toolkit's own thread. Installing one with empty functions
// returns the clipboard to the tools.
struct ToolkitClipboard {
  std::function<bool(std::string_view)> set_text;
  std::function<std::optional<std::string>()> text;
};
void set_toolkit_clipboard(ToolkitClipboard clipboard);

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
