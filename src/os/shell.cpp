#include "os/shell.h"

#include <sys/wait.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "os/process.h"
#include "os/thread_name.h"

namespace quarn::os {

namespace {

// How long the file manager service may take to answer before the folder is opened instead.
constexpr std::chrono::seconds kShowItemsWait{5};

// Reaps the child in the background once it ends (a detached thread that keeps it alive); a
// helper still running after an hour is left to the system.
void reap_in_background(std::shared_ptr<ChildProcess> child, const char* thread_name) {
  std::thread([child = std::move(child), thread_name] {
    set_current_thread_name(thread_name);
    try {
      child->wait(std::chrono::hours(1));
    } catch (...) {
      // Nobody waits for the answer: a child that cannot be waited for is left to the system.
    }
  }).detach();
}

void require_absolute(const std::string& sys_path) {
  if (sys_path.empty() || sys_path.front() != '/') throw std::invalid_argument("not an absolute path: " + sys_path);
}

}  // namespace

void open_folder(const std::string& folder_sys_path, const std::string& program) {
  auto child = std::make_shared<ChildProcess>(spawn_process({program, folder_sys_path}, {.discard_output = true}));
  // Reap the opener in the background; it normally ends at once, having handed the folder over. The
  // detached thread keeps the child alive.
  reap_in_background(std::move(child), "OpenFolderReaper");
}

void open_path(const std::string& sys_path) {
  require_absolute(sys_path);
  open_folder(sys_path, "xdg-open");
}

std::string file_uri(const std::string& absolute_sys_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute_sys_path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

ShowItemResult show_item_in_folder(const std::string& item_sys_path) {
  require_absolute(item_sys_path);
  // The URI holds no quote or backslash once encoded, so it is a well-formed GVariant string.
  const std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                         "--object-path", "/org/freedesktop/FileManager1", "--method",
                                         "org.freedesktop.FileManager1.ShowItems",
                                         "['" + file_uri(item_sys_path) + "']", "''"};
  ShowItemResult result;
  try {
    auto child = std::make_shared<ChildProcess>(spawn_process(argv, {.discard_output = true}));
    const std::optional<int> status = child->wait(kShowItemsWait);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {.by_file_manager = true};
    if (!status) reap_in_background(std::move(child), "ShowItemsReaper");
  } catch (const std::system_error& error) {
    result.cannot_ask = error.what();
  }
  const std::string folder = std::filesystem::path(item_sys_path).parent_path().string();
  open_folder(folder.empty() ? "/" : folder);
  return result;
}

bool run_elevated(const std::string& /*file_sys_path*/, const std::string& /*command_line_arguments*/) {
  return false;
}

namespace {

std::optional<std::array<std::uint16_t, 4>> parse_version(const std::string& text) {
  std::array<std::uint16_t, 4> parts{};
  std::size_t count = 0;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    if (count == parts.size()) return std::nullopt;
    auto [next, ec] = std::from_chars(at, end, parts[count]);
    if (ec != std::errc() || next == at) return std::nullopt;
    ++count;
    at = next;
    if (at < end) {
      if (*at != '.') return std::nullopt;
      ++at;
      if (at == end) return std::nullopt;
    }
  }
  if (count == 0) return std::nullopt;
  return parts;  // missing trailing parts are 0, as in "4.0" = 4.0.0.0
}

struct Hook {
  std::mutex mutex;
  std::shared_ptr<const ShellChangeHook> hook;
  std::shared_ptr<const ShellChangeListened> listened;  // none: every redraw is received
};

Hook& shell_hook() {
  static Hook instance;
  return instance;
}

}  // namespace

std::optional<std::array<std::uint16_t, 4>> read_version_resource(const std::string& file_sys_path) {
  std::filesystem::path file(file_sys_path);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  std::ifstream versions(file.parent_path() / kVersionFileName);
  if (!versions) return std::nullopt;
  const std::string name = file.filename().string();
  for (std::string line; std::getline(versions, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string listed;
    std::string version;
    if (!(fields >> listed >> version) || listed != name) continue;
    return parse_version(version);
  }
  return std::nullopt;
}

ShellChangeHook set_shell_change_hook(ShellChangeHook hook, ShellChangeListened listened) {
  auto& state = shell_hook();
  std::shared_ptr<const ShellChangeHook> next = hook ? std::make_shared<const ShellChangeHook>(std::move(hook)) : nullptr;
  std::shared_ptr<const ShellChangeListened> next_listened =
      next && listened ? std::make_shared<const ShellChangeListened>(std::move(listened)) : nullptr;
  std::lock_guard lock(state.mutex);
  state.listened = std::move(next_listened);
  auto previous = std::exchange(state.hook, std::move(next));
  return previous ? *previous : ShellChangeHook{};
}

bool shell_change_listened() {
  std::shared_ptr<const ShellChangeListened> listened;
  {
    auto& state = shell_hook();
    std::lock_guard lock(state.mutex);
    if (!state.hook) return false;
    listened = state.listened;
  }
  return !listened || (*listened)();
}

bool notify_shell_change(const ShellChange& change) {
  std::shared_ptr<const ShellChangeHook> hook;
  {
    auto& state = shell_hook();
    std::lock_guard lock(state.mutex);
    hook = state.hook;
  }
  if (!hook) return false;
  (*hook)(change);
  return true;
}

}  // namespace quarn::os
