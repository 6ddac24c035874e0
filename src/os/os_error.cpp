/*
 * Builds the exceptions of the platform layer and their message texts. An errno failure goes
 * through `raise_last_os_error` to `raise_os_error`, which formats the text and throws. A Windows
 * failure starts as a `WindowsError` and is converted by `os_error_from_windows_error`, which
 * looks up the matching errno but keeps the original code beside it. Callers can thus handle both
 * kinds by error number.
 */
#include "os/os_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace quarn::os {

// The base class appends the errno description to its own text. `message_` keeps the text as
// passed, and `what()` returns that, so the description does not appear twice.
OSError::OSError(int error_number, const std::string& message, std::string filename, std::optional<int> winerror)
    : std::system_error(error_number, std::generic_category(), message),
      message_(message),
      filename_(std::move(filename)),
      winerror_(winerror) {}

// `what_` is formatted from the members, since the parameters have been moved from by then. It
// must stay the last member in the class, because members are initialized in order of declaration.
WindowsError::WindowsError(int winerror, std::string function, std::string message)
    : winerror_(winerror),
      function_(std::move(function)),
      message_(std::move(message)),
      what_(fmt::format("[WinError {}] {}: {}", winerror_, function_, message_)) {}

namespace {

// The table of the C runtime (dosmap): Windows codes that have an errno of their own.
struct WinErrno {
  int winerror;
  int error_number;
};
constexpr std::array kWinErrnoTable{
    WinErrno{1, EINVAL},     WinErrno{2, ENOENT},      WinErrno{3, ENOENT},     WinErrno{4, EMFILE},
    WinErrno{5, EACCES},     WinErrno{6, EBADF},       WinErrno{7, ENOMEM},     WinErrno{8, ENOMEM},
    WinErrno{9, ENOMEM},     WinErrno{10, E2BIG},      WinErrno{11, ENOEXEC},   WinErrno{12, EINVAL},
    WinErrno{13, EINVAL},    WinErrno{15, ENOENT},     WinErrno{16, EACCES},    WinErrno{17, EXDEV},
    WinErrno{18, ENOENT},    WinErrno{19, EACCES},     WinErrno{32, EACCES},    WinErrno{33, EACCES},
    WinErrno{35, ENOENT},    WinErrno{39, ENOSPC},     WinErrno{50, EOPNOTSUPP}, WinErrno{53, ENOENT},
    WinErrno{65, EACCES},    WinErrno{67, ENOENT},     WinErrno{80, EEXIST},    WinErrno{82, EACCES},
    WinErrno{83, EACCES},    WinErrno{87, EINVAL},     WinErrno{89, EAGAIN},    WinErrno{108, EACCES},
    WinErrno{109, EPIPE},    WinErrno{112, ENOSPC},    WinErrno{114, EBADF},    WinErrno{123, ENOENT},
    WinErrno{128, ECHILD},   WinErrno{129, ECHILD},    WinErrno{130, EBADF},    WinErrno{131, EINVAL},
    WinErrno{132, EACCES},   WinErrno{145, ENOTEMPTY}, WinErrno{158, EACCES},   WinErrno{161, ENOENT},
    WinErrno{164, EAGAIN},   WinErrno{167, EACCES},    WinErrno{183, EEXIST},   WinErrno{206, ENAMETOOLONG},
    WinErrno{215, EAGAIN},   WinErrno{267, ENOTDIR},   WinErrno{1816, ENOMEM},
};

}  // namespace

// The table is searched before the ranges, so an exact row overrides its range: 35 gives ENOENT
// although it lies within 19 to 36. Code 20 has no row and gives EACCES by range, 193 gives
// ENOEXEC, and 234 matches nothing and gives EINVAL.
int errno_for_winerror(int winerror) noexcept {
  auto it = std::find_if(kWinErrnoTable.begin(), kWinErrnoTable.end(),
                         [winerror](const WinErrno& row) { return row.winerror == winerror; });
  if (it != kWinErrnoTable.end()) return it->error_number;
  // Write-protect and drive errors (19-36) are access errors; executable-format errors (188-202)
  // are not executable; everything else is an invalid argument.
  if (winerror >= 19 && winerror <= 36) return EACCES;
  if (winerror >= 188 && winerror <= 202) return ENOEXEC;
  return EINVAL;
}

OSError os_error_from_windows_error(const WindowsError& error) {
  // The file name stays empty because a `WindowsError` carries none.
  return OSError(errno_for_winerror(error.winerror()), error.what(), {}, error.winerror());
}

void raise_os_error(int error_number, std::string_view what, std::string_view filename) {
  std::string description = std::generic_category().message(error_number);
  throw OSError(error_number,
                filename.empty() ? fmt::format("{}: [Errno {}] {}", what, error_number, description)
                                 : fmt::format("{}: [Errno {}] {}: '{}'", what, error_number, description, filename),
                std::string(filename));
}

// `errno` is read here, so this must directly follow the failing call; a library call in between,
// even one for cleanup, may overwrite the number.
void raise_last_os_error(std::string_view what, std::string_view filename) {
  raise_os_error(errno, what, filename);
}

}  // namespace quarn::os
