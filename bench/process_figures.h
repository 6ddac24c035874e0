// The figures of a running process that the benches report, read from /proc: its CPU time (user +
// system, /proc/<pid>/stat fields 14 and 15) and its peak and present resident memory (VmHWM and
// VmRSS of /proc/<pid>/status). The parsers take the files' text, so that they can be checked on
// samples.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::bench {

// The KiB of a "<field>: <n> kB" line of a status text ("VmHWM"), or none.
inline std::optional<std::uint64_t> status_kib(std::string_view status, std::string_view field) {
  for (std::size_t at = 0; at < status.size();) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    line.remove_prefix(field.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [ptr, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || ptr == line.data()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The user + system clock ticks of a stat text, or none. The command name (field 2) is in
// parentheses and may itself hold blanks and parentheses: the fields are counted after the last ')'.
inline std::optional<std::uint64_t> stat_cpu_ticks(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // rest holds fields 3 onwards; utime and stime are fields 14 and 15.
  std::uint64_t ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end == 0) return std::nullopt;
    if (field >= 14) {
      std::uint64_t value = 0;
      const auto [ptr, error] = std::from_chars(rest.data(), rest.data() + end, value);
      if (error != std::errc() || ptr != rest.data() + end) return std::nullopt;
      ticks += value;
    }
    rest.remove_prefix(end);
  }
  return ticks;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ProcessFigures {
  double cpu_seconds = 0;
  std::uint64_t peak_rss_kib = 0;  // VmHWM
  std::uint64_t rss_kib = 0;       // VmRSS
};

// The process's figures now; none once it has gone (or is a zombie, whose status has no memory).
inline std::optional<ProcessFigures> read_process_figures(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  const auto ticks = stat_cpu_ticks(read_text(proc + "stat"));
  const std::string status = read_text(proc + "status");
  const auto peak = status_kib(status, "VmHWM");
  const auto rss = status_kib(status, "VmRSS");
  if (!ticks || !peak || !rss) return std::nullopt;
  return ProcessFigures{static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)), *peak, *rss};
}

}  // namespace quarn::bench
