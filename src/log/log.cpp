/*
 * Hands out one lasting logger per name from a process-wide map; a logger passes INFO and above
 * and prints only the message text to standard error.
 */
#include "log/log.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace quarn::log {

bool Logger::is_enabled_for(Level level) const { return level >= Level::INFO; }

void Logger::write(Level, const LogOptions&, std::source_location, std::string_view, std::string message) {
  std::fprintf(stderr, "%s\n", message.c_str());
}

Logger& get_logger(std::string_view file_path) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::string name = file_path.empty() ? "quarn_root.engine" : std::string(file_path);
  std::lock_guard lock(mutex);
  auto it = loggers.find(name);
  if (it == loggers.end()) it = loggers.emplace(name, std::make_unique<Logger>(name)).first;
  // Entries are never erased and hold the logger by pointer, so this reference stays valid while
  // other loggers are added.
  return *it->second;
}

}  // namespace quarn::log
