// Bytes read piece by piece where a whole copy would be too large to hold: a content file of the
// service, or a text shared with whoever keeps it. Sources are immutable once made; read_at may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quarn::local_service {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies up to `length` bytes from `offset` into `out` and returns how many; fewer only at the
  // end. Throws std::system_error when the bytes cannot be read.
  virtual std::size_t read_at(std::uint64_t offset, char* out, std::size_t length) const = 0;
};

// The bytes of `text`, which the source keeps alive.
std::shared_ptr<const ByteSource> text_source(std::shared_ptr<const std::string> text);
// The file at `path`, opened now (a later rename or removal of the path does not change what is
// read). Throws std::system_error when it cannot be opened.
std::shared_ptr<const ByteSource> file_source(const std::filesystem::path& path);
// Everything a source holds, as one text (for small contents).
std::string read_all(const ByteSource& source);

}  // namespace quarn::local_service
