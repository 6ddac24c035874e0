#include "util/zip_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "os/file_tree.h"
#include "os/os_error.h"
#include "os/unique_fd.h"
#include "platform/fs_errors.h"

namespace quarn {

namespace {

constexpr std::string_view kArchiveOperation = "archive";
constexpr std::string_view kExtractOperation = "extract";

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Errors that say the archive's structure or data is damaged.
bool is_damage(int zip_error_code) {
  switch (zip_error_code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_EOF:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_MULTIDISK:
      return true;
    default:
      return false;
  }
}

// Thrown inside this file for a libzip failure; turned into the family error at the boundary.
struct ZipFailure {
  int zip_error = ZIP_ER_OK;
  int system_error = 0;  // errno, when the failure came from the system
  std::string path;
  std::string text;
};

ZipFailure failure_of(zip_error_t* error, std::string path) {
  ZipFailure failure{zip_error_code_zip(error), 0, std::move(path), zip_error_strerror(error)};
  if (zip_error_system_type(error) == ZIP_ET_SYS) failure.system_error = zip_error_code_system(error);
  return failure;
}

// The failure of zip_open, which reports an error code of its own (the system's errno is read
// while the code is turned into an error, so call this at once).
ZipFailure open_failure_of(int open_error, std::string path) {
  zip_error_t error;
  zip_error_init_with_code(&error, open_error);
  ZipFailure failure = failure_of(&error, std::move(path));
  zip_error_fini(&error);
  return failure;
}

[[noreturn]] void raise_for(const ZipFailure& failure, std::string_view opname) {
  if (failure.system_error != 0)
    raise_fs_error_for_os_error(failure.system_error, std::nullopt, opname, failure.path, failure.text);
  raise_fs_error(FSErrorKind::FSOperationFailedError,
                 {.path = failure.path, .details = failure.text, .opname = std::string(opname)});
}

std::string errno_text(int error_number, std::string_view path) {
  return fmt::format("[Errno {}] {}: '{}'", error_number, std::strerror(error_number), path);
}

// ---- Archiving ----

// A file added to an archive, opened (without following links) only while libzip reads it.
struct FileSource {
  std::string sys_path;
  std::uint64_t size = 0;
  time_t mtime = 0;
  int fd = -1;
  std::uint64_t offset = 0;
  zip_error_t error{};
};

zip_int64_t file_source_callback(void* user_data, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(user_data);
  switch (command) {
    case ZIP_SOURCE_OPEN: {
      source->fd = ::open(source->sys_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      struct stat status {};
      if (source->fd >= 0 && (::fstat(source->fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(source->fd);
        source->fd = -1;
        errno = EINVAL;
      }
      if (source->fd < 0) {
        zip_error_set(&source->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      source->offset = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // Never more than the size recorded when the file was added, so that a growing log file
      // gives a consistent entry.
      const std::uint64_t wanted = std::min<std::uint64_t>(length, source->size - source->offset);
      if (wanted == 0) return 0;
      ssize_t count;
      do {
        count = ::read(source->fd, data, wanted);
      } while (count < 0 && errno == EINTR);
      if (count < 0) {
        zip_error_set(&source->error, ZIP_ER_READ, errno);
        return -1;
      }
      source->offset += static_cast<std::uint64_t>(count);
      return count;
    }
    case ZIP_SOURCE_CLOSE:
      if (source->fd >= 0) ::close(source->fd);
      source->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      stat->size = source->size;
      stat->mtime = source->mtime;
      return sizeof(*stat);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      if (source->fd >= 0) ::close(source->fd);
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Thrown for a file whose time ZIP cannot record.
struct TimestampBefore1980 {
  std::string path;
};

class ArchiveWriter {
 public:
  ArchiveWriter(zip_t* archive, std::string archive_sys_path) : archive_(archive), archive_sys_path_(std::move(archive_sys_path)) {
    struct stat status {};
    if (::stat(archive_sys_path_.c_str(), &status) == 0) archive_identity_ = {status.st_dev, status.st_ino};
  }

  void add_file(const std::string& sys_path, const struct stat& status, const std::string& entry_name) {
    if (is_the_archive(status)) return;
    check_time(sys_path, status);
    // Opened once now, so that a file that cannot be read ends the archiving here, with every
    // entry before it kept.
    const int fd = ::open(sys_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ZipFailure{ZIP_ER_OPEN, errno, sys_path, errno_text(errno, sys_path)};
    ::close(fd);
    auto* source_data = new FileSource{sys_path, static_cast<std::uint64_t>(status.st_size), status.st_mtime};
    zip_error_init(&source_data->error);
    zip_source_t* source = zip_source_function(archive_, file_source_callback, source_data);
    if (source == nullptr) {
      zip_error_fini(&source_data->error);
      delete source_data;
      throw failure_of(zip_get_error(archive_), archive_sys_path_);
    }
    const zip_int64_t index = zip_file_add(archive_, entry_name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(source);
      throw failure_of(zip_get_error(archive_), archive_sys_path_);
    }
    finish_entry(index, status);
  }

  void add_folder(const std::string& sys_path, const struct stat& status, const std::string& entry_name) {
    check_time(sys_path, status);
    const zip_int64_t index = zip_dir_add(archive_, entry_name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      const ZipFailure failure = failure_of(zip_get_error(archive_), archive_sys_path_);
      if (failure.zip_error == ZIP_ER_EXISTS) return;  // already in the archive
      throw failure;
    }
    finish_entry(index, status);
  }

  // A tree below `folder_sys_path`, named below `prefix`.
  void add_tree(const std::string& folder_sys_path, const std::string& prefix, bool recursive) {
    std::vector<os::FolderEntry> entries;
    try {
      entries = os::list_folder(folder_sys_path, /*follow_link=*/false);
    } catch (const os::OSError& error) {
      throw ZipFailure{ZIP_ER_READ, error.error_number(), folder_sys_path, error.what()};
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::pair<std::string, std::string>> sub_folders;
    for (const auto& entry : entries) {
      const std::string sys_path = os::join_path(folder_sys_path, entry.name);
      const std::string entry_name = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      struct stat status {};
      if (::lstat(sys_path.c_str(), &status) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        throw ZipFailure{ZIP_ER_READ, errno, sys_path, errno_text(errno, sys_path)};
      }
      if (S_ISDIR(status.st_mode)) {
        if (!recursive) continue;
        add_folder(sys_path, status, entry_name + "/");
        sub_folders.emplace_back(sys_path, entry_name);
      } else if (S_ISREG(status.st_mode)) {
        add_file(sys_path, status, entry_name);
      } else {
        QLOG_DEBUG("Not archiving {}: not a regular file or folder", sys_path);
      }
    }
    for (const auto& [sys_path, entry_name] : sub_folders) add_tree(sys_path, entry_name, recursive);
  }

 private:
  bool is_the_archive(const struct stat& status) const {
    return archive_identity_ && archive_identity_->first == status.st_dev && archive_identity_->second == status.st_ino;
  }

  static void check_time(const std::string& sys_path, const struct stat& status) {
    struct tm local {};
    const time_t mtime = status.st_mtime;
    if (::localtime_r(&mtime, &local) == nullptr || local.tm_year + 1900 < 1980) throw TimestampBefore1980{sys_path};
  }

  void finish_entry(zip_int64_t index, const struct stat& status) {
    const auto entry = static_cast<zip_uint64_t>(index);
    // Deflate for content; empty files and folders are stored (there is nothing to compress).
    const zip_int32_t method = S_ISREG(status.st_mode) && status.st_size > 0 ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    if (zip_set_file_compression(archive_, entry, method, 0) != 0 ||
        zip_file_set_mtime(archive_, entry, status.st_mtime, 0) != 0) {
      throw failure_of(zip_get_error(archive_), archive_sys_path_);
    }
  }

  zip_t* archive_;
  std::string archive_sys_path_;
  std::optional<std::pair<dev_t, ino_t>> archive_identity_;
};

// Writes the archive out; true when it was.
void close_archive(ZipHandle& archive, const std::string& archive_sys_path) {
  if (zip_close(archive.get()) != 0) throw failure_of(zip_get_error(archive.get()), archive_sys_path);
  archive.release();
}

// ---- Extracting ----

// The components an entry is written to: no drive letter, no empty, "." or ".." components.
std::vector<std::string> safe_components(std::string_view name) {
  std::vector<std::string> components;
  bool first = true;
  for (std::string_view rest = name;;) {
    const auto slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    if (first && component.size() >= 2 && component[1] == ':' &&
        ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'))) {
      component.remove_prefix(2);
    }
    first = false;
    if (!component.empty() && component != "." && component != "..") components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return components;
}

std::string joined(const std::string& root, const std::vector<std::string>& components, std::size_t count) {
  std::string path = root;
  for (std::size_t i = 0; i < count; ++i) path = os::join_path(path, components[i]);
  return path;
}

// Opens the folder made of the first `count` components below `root_fd`, creating what is missing
// when asked; never follows a link.
os::UniqueFd open_folder_chain(int root_fd, const std::string& root, const std::vector<std::string>& components,
                               std::size_t count, bool create) {
  os::UniqueFd folder(::dup(root_fd));
  if (!folder) raise_fs_error_for_errno(kExtractOperation, root);
  for (std::size_t i = 0; i < count; ++i) {
    if (create && ::mkdirat(folder.get(), components[i].c_str(), 0777) != 0 && errno != EEXIST)
      raise_fs_error_for_errno(kExtractOperation, joined(root, components, i + 1));
    os::UniqueFd next(::openat(folder.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) raise_fs_error_for_errno(kExtractOperation, joined(root, components, i + 1));
    folder = std::move(next);
  }
  return folder;
}

void set_times(int fd, time_t time, const std::string& sys_path) {
  const struct timespec times[2] = {{time, 0}, {time, 0}};
  if (::futimens(fd, times) != 0) raise_fs_error_for_errno(kExtractOperation, sys_path);
}

[[noreturn]] void raise_bad_zip_file(const std::string& archive_sys_path, const std::string& text) {
  QLOG_WARNING("Bad zip file. {}", text);
  throw FileSystemError({.msg = "Bad zip file: %(path)s", .path = archive_sys_path, .details = text});
}

void write_entry(zip_t* archive, zip_uint64_t index, int fd, const std::string& archive_sys_path,
                 const std::string& sys_path, std::vector<char>& buffer) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) {
    const ZipFailure failure = failure_of(zip_get_error(archive), archive_sys_path);
    if (is_damage(failure.zip_error)) raise_bad_zip_file(archive_sys_path, failure.text);
    raise_for(failure, kExtractOperation);
  }
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
  for (;;) {
    const zip_int64_t count = zip_fread(file, buffer.data(), buffer.size());
    if (count < 0) {
      const ZipFailure failure = failure_of(zip_file_get_error(file), archive_sys_path);
      if (is_damage(failure.zip_error)) raise_bad_zip_file(archive_sys_path, failure.text);
      raise_for(failure, kExtractOperation);
    }
    if (count == 0) break;
    for (zip_int64_t written = 0; written < count;) {
      const ssize_t n = os::system_write(fd, buffer.data() + written, static_cast<std::size_t>(count - written));
      if (n < 0) {
        if (errno == EINTR) continue;
        raise_fs_error_for_errno(kExtractOperation, sys_path);
      }
      written += n;
    }
  }
}

}  // namespace

bool is_valid_zip_file(const std::string& sys_path) {
  int error = ZIP_ER_OK;
  zip_t* archive = zip_open(sys_path.c_str(), ZIP_RDONLY, &error);
  if (archive != nullptr) {
    zip_discard(archive);
    return true;
  }
  switch (error) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_NOENT:
    case ZIP_ER_EOF:
      return false;
    default:
      QLOG_WARNING("Checking zip file validity of {}, swallowing error {}, and returning False.", sys_path,
                   zip_error_text(error));
      return false;
  }
}

void archive(const std::string& source_sys_path, const std::string& destination_zip_file_sys_path, bool ignore_errors,
             const std::string& dest_path, bool recursive) {
  struct stat source_status {};
  if (::lstat(source_sys_path.c_str(), &source_status) != 0) os::raise_last_os_error("archive", source_sys_path);

  int open_error = ZIP_ER_OK;
  ZipHandle archive_handle(zip_open(destination_zip_file_sys_path.c_str(), ZIP_CREATE, &open_error));
  if (!archive_handle) {
    const ZipFailure failure = open_failure_of(open_error, destination_zip_file_sys_path);
    if (is_damage(failure.zip_error)) {
      QLOG_WARNING("Bad zip file while archiving into {}: {}", destination_zip_file_sys_path, failure.text);
      raise_fs_error(FSErrorKind::FSOperationFailedError, {.path = destination_zip_file_sys_path,
                                                           .details = failure.text,
                                                           .opname = std::string(kArchiveOperation)});
    }
    raise_for(failure, kArchiveOperation);
  }

  std::string prefix = dest_path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  ArchiveWriter writer(archive_handle.get(), destination_zip_file_sys_path);
  std::optional<ZipFailure> failure;
  std::optional<TimestampBefore1980> too_old;
  try {
    if (S_ISDIR(source_status.st_mode)) {
      writer.add_tree(source_sys_path, prefix, recursive);
    } else if (S_ISREG(source_status.st_mode)) {
      std::string name = source_sys_path;
      while (name.size() > 1 && name.back() == '/') name.pop_back();
      name = name.substr(name.rfind('/') + 1);
      writer.add_file(source_sys_path, source_status, prefix.empty() ? name : prefix + "/" + name);
    } else {
      QLOG_DEBUG("Not archiving {}: not a regular file or folder", source_sys_path);
    }
  } catch (const ZipFailure& error) {
    failure = error;
  } catch (const TimestampBefore1980& error) {
    too_old = error;
  }

  // What was added before a failure is written out.
  try {
    close_archive(archive_handle, destination_zip_file_sys_path);
  } catch (const ZipFailure& error) {
    if (!failure) failure = error;
  }
  if (too_old) {
    QLOG_WARNING("zipping file encountered a file whose timestamps are before 1980");
    raise_fs_error(FSErrorKind::FSOperationFailedError,
                   {.path = too_old->path,
                    .details = "ZIP does not support timestamps before 1980",
                    .opname = std::string(kArchiveOperation)});
  }
  if (!failure) return;
  if (ignore_errors) {
    QLOG_WARNING("Error while archiving item. Currently swallowing error {}", failure->text);
    return;
  }
  raise_for(*failure, kArchiveOperation);
}

void extract_folder(const std::string& source_sys_path, const std::string& destination_sys_path) {
  int open_error = ZIP_ER_OK;
  ZipHandle archive_handle(zip_open(source_sys_path.c_str(), ZIP_RDONLY, &open_error));
  if (!archive_handle) {
    const ZipFailure failure = open_failure_of(open_error, source_sys_path);
    if (is_damage(failure.zip_error)) raise_bad_zip_file(source_sys_path, failure.text);
    raise_for(failure, kExtractOperation);
  }
  zip_t* archive = archive_handle.get();

  quarn_convert_os_errors(kExtractOperation, destination_sys_path, [&] {
    std::filesystem::create_directories(destination_sys_path);
  });
  const os::UniqueFd root(::open(destination_sys_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) raise_fs_error_for_errno(kExtractOperation, destination_sys_path);

  struct FolderTime {
    std::vector<std::string> components;
    time_t time;
  };
  std::vector<FolderTime> folder_times;
  std::vector<char> buffer(1 << 16);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t entry;
    if (zip_stat_index(archive, index, 0, &entry) != 0 || (entry.valid & ZIP_STAT_NAME) == 0) {
      raise_bad_zip_file(source_sys_path, zip_strerror(archive));
    }
    const std::string_view name(entry.name);
    const auto components = safe_components(name);
    if (components.empty()) continue;
    const time_t time = (entry.valid & ZIP_STAT_MTIME) != 0 ? entry.mtime : ::time(nullptr);
    if (name.back() == '/') {
      open_folder_chain(root.get(), destination_sys_path, components, components.size(), /*create=*/true);
      folder_times.push_back({components, time});
      continue;
    }
    const os::UniqueFd folder =
        open_folder_chain(root.get(), destination_sys_path, components, components.size() - 1, /*create=*/true);
    const std::string sys_path = joined(destination_sys_path, components, components.size());
    const os::UniqueFd file(::openat(folder.get(), components.back().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
    if (!file) raise_fs_error_for_errno(kExtractOperation, sys_path);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      raise_fs_error(FSErrorKind::FSResourceInvalidError, {.path = sys_path, .opname = std::string(kExtractOperation)});
    }
    write_entry(archive, index, file.get(), source_sys_path, sys_path, buffer);
    set_times(file.get(), time, sys_path);
  }
  // Folders last, so that writing their contents does not change their times.
  for (const auto& folder : folder_times) {
    const os::UniqueFd fd =
        open_folder_chain(root.get(), destination_sys_path, folder.components, folder.components.size(), false);
    set_times(fd.get(), folder.time, joined(destination_sys_path, folder.components, folder.components.size()));
  }
}

}  // namespace quarn
