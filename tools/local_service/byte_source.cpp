/*
 * Offers two kinds of byte source behind one interface, one over a shared text and one over an
 * open file. Both fix their size when made and keep no read position, so each read_at depends on
 * its arguments alone and readers can share a source.
 */
#include "local_service/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quarn::local_service {
namespace {

class TextSource : public ByteSource {
 public:
  explicit TextSource(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::uint64_t size() const override { return text_->size(); }
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t length) const override {
    // This test must come before the subtraction below, which is unsigned and would wrap for an
    // offset past the end. With 10 bytes, offset 8 and length 5, 2 bytes are copied.
    if (offset >= text_->size()) return 0;
    std::size_t n = std::min<std::uint64_t>(length, text_->size() - offset);
    std::copy_n(text_->data() + offset, n, out);
    return n;
  }

 private:
  std::shared_ptr<const std::string> text_;
};

class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::filesystem::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      // The error is saved first because close may change errno. The descriptor is closed by hand
      // since the destructor does not run when a constructor throws.
      int error = errno;
      ::close(fd_);
      throw std::system_error(error, std::generic_category(), "stat " + path.string());
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileSource() override { ::close(fd_); }
  // The object owns its descriptor; a copy would close it a second time.
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t length) const override {
    std::size_t done = 0;
    while (done < length && offset + done < size_) {
      // pread leaves the descriptor's file offset alone, so reads from several threads do not
      // disturb each other. It may return fewer bytes than asked, hence the loop.
      ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "read of a content file");
      // The file has become shorter than the size taken at opening; the caller gets the bytes read
      // so far.
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace

std::shared_ptr<const ByteSource> text_source(std::shared_ptr<const std::string> text) {
  return std::make_shared<TextSource>(std::move(text));
}

std::shared_ptr<const ByteSource> file_source(const std::filesystem::path& path) {
  return std::make_shared<FileSource>(path);
}

std::string read_all(const ByteSource& source) {
  std::string out(source.size(), '\0');
  out.resize(source.read_at(0, out.data(), out.size()));
  return out;
}

}  // namespace quarn::local_service
