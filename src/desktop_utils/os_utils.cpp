/*
 * Answers platform questions from two sources: the compiler's target macros decide the platform
 * type, and the system's uname data supplies the release and machine. The uname data is read once
 * and shared by the release, system and processor strings, which are in turn kept in
 * function-local statics. The Windows version tests combine both sources, checking the platform
 * before they look at the release.
 */
#include "desktop_utils/os_utils.h"

#include <cstdint>

#include "os/system_info.h"

namespace quarn {

namespace {

// The platform identifier this program was built for.
constexpr std::string_view build_platform_identifier() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

const os::UnameInfo& cached_uname() {
  static const os::UnameInfo info = os::read_uname();
  return info;
}

// The release compared as a dotted version with "10" and later (false where it is not a number).
bool release_at_least_10(const std::string& release) {
  // Only the leading digits count: "10.0.19045" gives 10 and passes, "8.1" gives 8 and fails, and
  // "XP" has no digits, so i stays 0 and the answer is false.
  int major = 0;
  std::size_t i = 0;
  while (i < release.size() && release[i] >= '0' && release[i] <= '9') major = major * 10 + (release[i++] - '0');
  return i > 0 && major >= 10;
}

// The release must match as a whole text, so "8.1" does not count as "8".
bool windows_release_is(std::string_view release) { return is_windows() && get_os_release() == release; }

}  // namespace

PlatformType platform_type_from_identifier(std::string_view platform_identifier) {
  if (platform_identifier.starts_with("darwin")) return PlatformType::MAC;
  if (platform_identifier.starts_with("win32")) return PlatformType::WINDOWS;
  if (platform_identifier.starts_with("linux")) return PlatformType::LINUX;
  return PlatformType::UNKNOWN;
}

PlatformType get_platform_type() {
  static const PlatformType type = platform_type_from_identifier(build_platform_identifier());
  return type;
}

bool is_mac() { return get_platform_type() == PlatformType::MAC; }
bool is_windows() { return get_platform_type() == PlatformType::WINDOWS; }
bool is_linux() { return get_platform_type() == PlatformType::LINUX; }

// The largest size is 4294967295 in a 32-bit process, which is within the limit, and far above it
// in a 64-bit one.
bool is_32_bit() { return SIZE_MAX <= 4294967296ULL; }
bool is_64_bit() { return !is_32_bit(); }

std::string get_os_release() {
  static const std::string release = cached_uname().release;
  return release;
}

std::string get_os_string() {
  static const std::string text = (cached_uname().sysname.empty() ? std::string("Linux") : cached_uname().sysname) +
                                  "/" + get_os_release();
  return text;
}

std::string get_user_friendly_os_string() {
  // The best name available wins: PRETTY_NAME, then NAME with VERSION_ID, then the kernel release.
  // An empty entry counts as missing for the two names.
  static const std::string text = [] {
    std::map<std::string, std::string> os_release = os::read_os_release();
    std::string release = get_os_release();
    if (auto it = os_release.find("PRETTY_NAME"); it != os_release.end() && !it->second.empty()) {
      release = it->second;
    } else if (auto name = os_release.find("NAME"); name != os_release.end() && !name->second.empty()) {
      auto version = os_release.find("VERSION_ID");
      // NAME "Debian GNU/Linux" with VERSION_ID "12" gives "Debian GNU/Linux 12"; without a
      // VERSION_ID the name stands alone.
      release = name->second + (version != os_release.end() ? " " + version->second : std::string());
    }
    return std::string(enum_value(get_platform_type())) + " " + release;
  }();
  return text;
}

std::string get_windows_service_pack() { return {}; }

std::string get_processor_string() {
  static const std::string text = [] {
    const std::string& machine = cached_uname().machine;
    // Without a description the machine word serves for both halves, as in "x86_64/x86_64".
    std::string description = os::read_processor_description().value_or(machine);
    return description + "/" + machine;
  }();
  return text;
}

bool is_windows_xp() { return windows_release_is("XP"); }
bool is_windows_vista() { return windows_release_is("Vista"); }
bool is_windows_7() { return windows_release_is("7"); }
bool is_windows_8() { return windows_release_is("8"); }
bool is_windows_8_1() { return windows_release_is("8.1"); }
bool is_windows_10() { return windows_release_is("10"); }
// Compares by number where the test above compares text: a release of "11" passes here but not
// there.
bool is_windows_10_or_later() { return is_windows() && release_at_least_10(get_os_release()); }

}  // namespace quarn
