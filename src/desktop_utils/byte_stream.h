// Byte streams as the file utilities see them: a source to read from (which may be non-blocking
// and then say "nothing yet"), a sink to write to, and FileStream over a POSIX file descriptor.
//
// A stream is owned by its creator and used by one thread at a time.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "desktop_utils/errors.h"
#include "os/unique_fd.h"

namespace quarn {

// A read or write that could not complete without blocking (EAGAIN on a non-blocking stream).
class BlockingIOError : public std::system_error {
 public:
  explicit BlockingIOError(const std::string& what) : std::system_error(EAGAIN, std::generic_category(), what) {}
};

class ReadableStream {
 public:
  virtual ~ReadableStream() = default;

  // Reads up to buffer.size() bytes and returns how many were read; 0 at the end of the stream.
  // A non-blocking stream with nothing available returns none or throws BlockingIOError.
  virtual std::optional<std::size_t> read(std::span<char> buffer) = 0;

  // The current position, or none when the stream cannot seek.
  virtual std::optional<std::uint64_t> tell() { return std::nullopt; }
  // Moves to an absolute position; streams that cannot seek throw NotImplementedError.
  virtual void seek(std::uint64_t /*position*/) { throw NotImplementedError("stream cannot seek"); }
};

class WritableStream {
 public:
  virtual ~WritableStream() = default;
  // Writes all the bytes or throws.
  virtual void write(std::span<const char> data) = 0;
};

// Implemented by streams that report transfer progress per chunk (the upload streams), so that
// hashing such a stream does not count as transferring it.
class ChunkTransferProgressNotifying {
 public:
  virtual ~ChunkTransferProgressNotifying() = default;
  virtual void disable_chunk_file_transfer_progress_notification() = 0;
  virtual void enable_chunk_file_transfer_progress_notification() = 0;
};

// A readable and writable stream over a file descriptor that it owns.
class FileStream final : public ReadableStream, public WritableStream {
 public:
  // Opens a file (O_CLOEXEC is added). Throws std::system_error.
  FileStream(const std::filesystem::path& path, int flags, mode_t mode = 0666);
  // Takes ownership of an open descriptor.
  explicit FileStream(os::UniqueFd fd);
  FileStream(FileStream&&) noexcept = default;
  FileStream& operator=(FileStream&&) noexcept = default;

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  void close() { fd_.reset(); }

  // A non-blocking descriptor with nothing to read throws BlockingIOError.
  std::optional<std::size_t> read(std::span<char> buffer) override;
  void write(std::span<const char> data) override;
  std::optional<std::uint64_t> tell() override;
  void seek(std::uint64_t position) override;
  // Flushes the file's data to its device.
  void sync();

 private:
  os::UniqueFd fd_;
};

// A seekable stream over bytes it owns.
class MemoryReadStream final : public ReadableStream {
 public:
  explicit MemoryReadStream(std::string data) : data_(std::move(data)) {}

  std::optional<std::size_t> read(std::span<char> buffer) override;
  std::optional<std::uint64_t> tell() override { return position_; }
  // A position beyond the end reads as the end.
  void seek(std::uint64_t position) override;
  std::uint64_t size() const { return data_.size(); }

 private:
  std::string data_;
  std::size_t position_ = 0;
};

}  // namespace quarn
