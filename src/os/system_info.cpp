/*
 * Loads small system text files whole and picks values out of them line by line. The read
 * functions turn a file into a string and pass it to the matching parse function, which walks it
 * with for_each_line and trims the pieces with strip. A file that cannot be opened ends as an
 * empty map or no value, not as an exception.
 */
#include "os/system_info.h"

#include <sys/utsname.h>

#include <array>
#include <fstream>
#include <sstream>

#include "os/text.h"

namespace quarn::os {

namespace {

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Streaming to the end needs no file size, which matters for /proc files, as they report 0. An
  // empty file gives an empty string, not nullopt.
  text << in.rdbuf();
  return text.str();
}

template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // A last line without a newline is still visited, while a final newline adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (end == std::string_view::npos) end = text.size();
    visit(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// An os-release value: unquoted, or in single or double quotes with backslash escapes.
std::string unquote(std::string_view value) {
  // The size check keeps a lone quote from counting as both its opening and closing one.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The character after a backslash is taken as it is, so \" gives a quote and \n the letter n;
    // a backslash at the very end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace

UnameInfo read_uname() {
  utsname names{};
  if (::uname(&names) != 0) return {"Linux", "", "", ""};
  return {names.sysname, names.release, names.version, names.machine};
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  for_each_line(text, [&](std::string_view line) {
    line = strip(line);
    if (line.empty() || line.front() == '#') return;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    // A key that occurs again replaces the earlier value.
    values[std::string(strip(line.substr(0, eq)))] = unquote(strip(line.substr(eq + 1)));
  });
  return values;
}

std::map<std::string, std::string> read_os_release(const std::filesystem::path& file) {
  std::optional<std::string> text = read_text(file);
  if (!text && file == "/etc/os-release") text = read_text("/usr/lib/os-release");
  return text ? parse_os_release(*text) : std::map<std::string, std::string>{};
}

std::optional<std::string> parse_processor_description(std::string_view cpuinfo_text) {
  constexpr std::array<std::string_view, 5> keys = {"model name", "Model", "Hardware", "Processor", "cpu"};
  // One slot per key, in the order of preference: the order of keys decides, not the order of
  // lines, and within a key the first non-empty value wins.
  std::array<std::optional<std::string>, keys.size()> found;
  for_each_line(cpuinfo_text, [&](std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = strip(line.substr(0, colon));
    std::string_view value = strip(line.substr(colon + 1));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (key == keys[i] && !found[i] && !value.empty()) found[i] = std::string(value);
    }
  });
  for (auto& value : found) {
    if (value) return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_processor_description(const std::filesystem::path& file) {
  std::optional<std::string> text = read_text(file);
  return text ? parse_processor_description(*text) : std::nullopt;
}

}  // namespace quarn::os
