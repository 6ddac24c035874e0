#include "local_service/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quarn::local_service {
namespace {

constexpr mode_t kOthersRights = S_IRWXG | S_IRWXO;

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void change_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
}

}  // namespace

void make_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno == ENOENT && folder.has_parent_path()) {
    std::filesystem::create_directories(folder.parent_path());
    ::mkdir(folder.c_str(), 0700);
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "mkdir " + folder.string());
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(folder.string() + " is not a folder");
  if (st.st_mode & kOthersRights) change_mode(folder, st.st_mode & 0700);
}

void make_private_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_mode & kOthersRights) change_mode(file, st.st_mode & 0700);
}

void open_data_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "stat " + folder.string());
    make_private_folder(folder);
    return;
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("the data folder " + folder.string() + " is not a folder");
  if (!(st.st_mode & kOthersRights)) return;
  const bool ours = st.st_uid == ::geteuid() && (std::filesystem::is_empty(folder) ||
                                                  std::filesystem::exists(folder / "service.db"));
  if (!ours) {
    throw std::runtime_error("the data folder " + folder.string() + " is open to other users (mode " +
                             octal(st.st_mode) + ") and holds other files; give the service a private folder");
  }
  change_mode(folder, st.st_mode & 0700);
}

void write_file_atomically(const std::filesystem::path& path, const std::string& text, unsigned mode) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + temp.string());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "write " + temp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::fsync(fd);
  ::close(fd);
  std::filesystem::rename(temp, path);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace quarn::local_service
