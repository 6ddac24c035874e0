#include "os/shell.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>

#include "desktop_utils/log/log.h"
#include "desktop_utils/thread.h"
#include "os/process.h"

namespace quarn::os {

void open_folder(const std::string& folder_sys_path, const std::string& program) {
  auto child = std::make_shared<ChildProcess>(spawn_process({program, folder_sys_path}, {.discard_output = true}));
  // Reap the opener in the background; it normally ends at once, having handed the folder over. The
  // daemon thread keeps its own state alive, so the Thread object may go at the end of this scope.
  Thread reaper(
      [child] {
        if (!child->wait(std::chrono::hours(1))) QLOG_DEBUG("The folder opener {} is still running", child->pid());
      },
      "OpenFolderReaper", /*daemon=*/true);
  reaper.start();
}

bool run_elevated(const std::string& file_sys_path, const std::string& command_line_arguments) {
  QLOG_WARNING("Running {} {} with administrator rights is not supported on this system", file_sys_path,
               command_line_arguments);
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

ShellChangeHook set_shell_change_hook(ShellChangeHook hook) {
  auto& state = shell_hook();
  std::shared_ptr<const ShellChangeHook> next = hook ? std::make_shared<const ShellChangeHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(state.mutex);
  auto previous = std::exchange(state.hook, std::move(next));
  return previous ? *previous : ShellChangeHook{};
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
