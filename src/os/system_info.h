// What the running Linux system says about itself: uname, /etc/os-release and /proc/cpuinfo.
//
// Free functions without shared state; any thread may call them. Callers cache what they need.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::os {

struct UnameInfo {
  std::string sysname;  // "Linux"
  std::string release;  // the kernel release, "6.1.0-18-amd64"
  std::string version;  // the kernel build text
  std::string machine;  // the architecture word, "x86_64"
};

UnameInfo read_uname();

// The KEY=value pairs of an os-release file (quotes and escapes removed); empty when unreadable.
std::map<std::string, std::string> parse_os_release(std::string_view text);
std::map<std::string, std::string> read_os_release(const std::filesystem::path& file = "/etc/os-release");

// The processor description of a cpuinfo text: the first "model name" (x86), else "Model",
// "Hardware" or "Processor" (ARM) or "cpu" (POWER); none when the text names no processor.
std::optional<std::string> parse_processor_description(std::string_view cpuinfo_text);
std::optional<std::string> read_processor_description(const std::filesystem::path& file = "/proc/cpuinfo");

}  // namespace quarn::os
