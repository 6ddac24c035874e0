// An open file of the local disk, and the ways the program opens and locks files.
//
// `File` owns one descriptor (closed with the object) and remembers the path it was opened with
// (`name`). Reads and writes retry on EINTR and throw `OSError`. A `File` is used by one thread at
// a time; moving it hands the descriptor over.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::os {

class File {
 public:
  File() = default;
  File(int fd, std::string name) noexcept : fd_(fd), name_(std::move(name)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  const std::string& name() const noexcept { return name_; }

  // Up to `size` bytes; 0 at the end of the file.
  std::size_t read(void* buffer, std::size_t size);
  // Everything from the current position to the end.
  std::string read_all();
  // Writes every byte (a short write is continued).
  void write_all(const void* data, std::size_t size);
  void write_all(std::string_view data) { write_all(data.data(), data.size()); }
  // The new position; `whence` is SEEK_SET, SEEK_CUR or SEEK_END.
  std::int64_t seek(std::int64_t offset, int whence = SEEK_SET);
  void sync();
  // Closes the descriptor; a failing close throws (after the descriptor is gone). Closing a
  // closed file does nothing.
  void close();
  // Gives the descriptor up without closing it.
  int release() noexcept;

 private:
  int fd_ = -1;
  std::string name_;
};

// Opens `sys_path` with `flags` (O_CLOEXEC is always added). Throws `OSError`.
File open_file(const std::string& sys_path, int flags, mode_t mode = 0666);

// Opens a regular file for reading in a way that never blocks, nor holds up anyone else: other
// processes may read, write, rename and delete it meanwhile. A symbolic link is not followed,
// and anything but a regular file (a FIFO would block forever, a device never ends) is refused
// with EINVAL (EISDIR for a folder). Throws `OSError`.
File open_for_read_without_blocking(const std::string& sys_path);

// Takes an exclusive lock on the first byte of an open file without waiting: an open-file-description
// lock, so it belongs to this open file and closing another descriptor of the same file in this
// process leaves it in place. True when taken, false when another open file holds a conflicting
// lock. Throws `OSError` otherwise (EBADF for a closed descriptor or one not open for writing).
bool lock_first_byte(int fd);

}  // namespace quarn::os
