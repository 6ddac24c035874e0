// Operating-system errors of the program's own platform layers.
//
// `OSError` is what every function of `quarn::os` raises when the system refuses: a
// `std::system_error` in the generic (errno) category that also carries the file name the call
// was about and, for layers that stand in for a Windows interface, the Windows error code that
// interface would have reported. `WindowsError` is the raw form of such a code before it is turned
// into an `OSError` (`os_error_from_windows_error`). Values only; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn::os {

// Windows error codes our layers report where the program expects them.
inline constexpr int kWinErrorFileNotFound = 2;
inline constexpr int kWinErrorPathNotFound = 3;
inline constexpr int kWinErrorAccessDenied = 5;
inline constexpr int kWinErrorInvalidData = 13;
inline constexpr int kWinErrorSharingViolation = 32;
inline constexpr int kWinErrorLockViolation = 33;
inline constexpr int kWinErrorNotSupported = 50;
inline constexpr int kWinErrorFileExists = 80;
inline constexpr int kWinErrorAlreadyExists = 183;
inline constexpr int kWinErrorMoreData = 234;
inline constexpr int kWinErrorDirNotEmpty = 145;

class OSError : public std::system_error {
 public:
  OSError(int error_number, const std::string& message, std::string filename = {},
          std::optional<int> winerror = std::nullopt);

  // The C library error number (errno).
  int error_number() const noexcept { return code().value(); }
  // The Windows error code, when the failing layer stands in for a Windows interface.
  std::optional<int> winerror() const noexcept { return winerror_; }
  const std::string& filename() const noexcept { return filename_; }
  // The message exactly as given.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::string filename_;
  std::optional<int> winerror_;
};

// A Windows error as a Windows interface reports it: its code, the failing function, its text.
class WindowsError : public std::exception {
 public:
  WindowsError(int winerror, std::string function, std::string message);
  int winerror() const noexcept { return winerror_; }
  const std::string& function() const noexcept { return function_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int winerror_;
  std::string function_;
  std::string message_;
  std::string what_;
};

// The C library's equivalent of a Windows error code (EINVAL for codes without one).
int errno_for_winerror(int winerror) noexcept;

// The `OSError` a Windows error becomes: the equivalent error number, the Windows code kept.
OSError os_error_from_windows_error(const WindowsError& error);

// An `OSError` for the current `errno` (or the given number) about `filename`, whose message is
// "{what}: [Errno {n}] {description}: '{filename}'".
[[noreturn]] void raise_os_error(int error_number, std::string_view what, std::string_view filename = {});
[[noreturn]] void raise_last_os_error(std::string_view what, std::string_view filename = {});

}  // namespace quarn::os
