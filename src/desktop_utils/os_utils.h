// The platform this process runs on: platform type, process width, operating-system and processor
// strings and the Windows version tests. Each value is worked out once per process (the first call
// wins) and then served from a cache.
//
// Free functions; any thread may call them (the caches are thread-safe statics).
#pragma once

#include "desktop_utils/enum.h"

#include <string>
#include <string_view>

namespace quarn {

// The text form (fmt, enum_value) is "Linux", "Mac", "Unknown" or "Windows".
QUARN_TEXT_ENUM34(PlatformType, (LINUX, "Linux"), (MAC, "Mac"), (UNKNOWN, "Unknown"), (WINDOWS, "Windows"));

// The type from a platform identifier's prefix: "darwin" is MAC, "win32" WINDOWS, "linux" LINUX,
// anything else UNKNOWN.
PlatformType platform_type_from_identifier(std::string_view platform_identifier);

PlatformType get_platform_type();
bool is_mac();
bool is_windows();
bool is_linux();

// Whether the process's largest native size fits in 32 bits.
bool is_32_bit();
bool is_64_bit();

// The release of the operating system: on Linux the kernel release ("6.1.0-18-amd64").
std::string get_os_release();
// The system name, "/" and the release: "Linux/6.1.0-18-amd64".
std::string get_os_string();
// The platform type's text, a blank and the release as users know it: on Linux the distribution's
// name from os-release ("Linux Debian GNU/Linux 12 (bookworm)"), or the kernel release without one.
std::string get_user_friendly_os_string();
// The installed service pack on Windows; the empty text elsewhere.
std::string get_windows_service_pack();
// The processor description, "/" and the architecture word: "AMD EPYC 7B13/x86_64".
std::string get_processor_string();

// Windows releases; false on every other platform.
bool is_windows_xp();
bool is_windows_vista();
bool is_windows_7();
bool is_windows_8();
bool is_windows_8_1();
bool is_windows_10();
bool is_windows_10_or_later();

}  // namespace quarn
