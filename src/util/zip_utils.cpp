/*
 * Packs a file or folder tree into a ZIP archive with libzip, unpacks an archive below a
 * destination folder, and tells whether a file opens as an archive. Archiving has two phases: the
 * walk registers entries, and the close makes libzip pull the contents through a callback, with
 * read failures reported back in shared outcome records. Extraction checks names, sizes and free
 * space before it writes, then works relative to folder descriptors and notes what it makes, so
 * that a failure can be undone. Inside, libzip failures travel as ZipFailure; the public functions
 * turn them into file system errors.
 */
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

#include "desktop_utils/file_utils.h"
#include "log/log.h"
#include "os/file_tree.h"
#include "os/os_error.h"
#include "os/unique_fd.h"
#include "util/fs_errors.h"

namespace quarn {

namespace {

constexpr std::string_view kArchiveOperation = "archive";
constexpr std::string_view kExtractOperation = "extract";

// Discards rather than closes: when an exception unwinds a handle, pending changes are dropped and
// the archive on disk stays as it was. Writing takes an explicit zip_close.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Errors that say the archive's structure or data is damaged.
bool is_damage(int zip_error_code) {
  // Extraction reports these as a bad zip file, other codes by their system error or as a failed
  // operation. A compression method libzip cannot handle and a multi-disk archive count as damage
  // too.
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
  // The archive, or the single file that could not be read.
  std::string path;
  std::string text;
};

ZipFailure failure_of(zip_error_t* error, std::string path) {
  ZipFailure failure{zip_error_code_zip(error), 0, std::move(path), zip_error_strerror(error)};
  // The second code is an errno only for this error type; for zlib errors it is a zlib code, which
  // must not be reported as an errno.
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

// A failure with an errno is mapped to the error kind of that errno; without one it becomes a
// general failed operation. Both carry the libzip or errno text as details.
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

// What became of one file added to an archive. libzip reads the files only when the archive is
// closed; a file that cannot be read then (removed, replaced or shortened since the walk) is marked
// failed, so that the close can be repeated without it.
struct SourceOutcome {
  std::string sys_path;
  // The entry's index in the archive, which close() needs to delete the entry; set once
  // zip_file_add has succeeded.
  zip_uint64_t index = 0;
  std::optional<ZipFailure> failure;
  // Set when close() has deleted the entry, so that a further round neither deletes nor reports it
  // again.
  bool dropped = false;
};

// A file added to an archive, opened (without following links) only while libzip reads it.
struct FileSource {
  // Shared with the ArchiveWriter, because libzip frees the FileSource itself, for instance when
  // its entry is deleted, while the failure must still be readable afterwards.
  std::shared_ptr<SourceOutcome> outcome;
  std::uint64_t size = 0;
  time_t mtime = 0;
  // Device and inode as the walk saw them; open_source compares them to notice another file under
  // the same name.
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;
  std::uint64_t offset = 0;
  zip_error_t error{};

  // Records the failure twice: in error, which libzip fetches with ZIP_SOURCE_ERROR, and in the
  // outcome, from which close() learns which file to drop. The -1 is the callback's failure
  // result.
  zip_int64_t fail(int zip_error, int system_error, std::string text) {
    zip_error_set(&error, zip_error, system_error);
    outcome->failure = ZipFailure{zip_error, system_error, outcome->sys_path, std::move(text)};
    return -1;
  }
};

zip_int64_t open_source(FileSource& source) {
  const std::string& sys_path = source.outcome->sys_path;
  // O_NOFOLLOW makes the open fail if a link has taken the name, and O_NONBLOCK keeps it from
  // waiting on a FIFO put there. The fstat check then rejects whatever is not the regular file
  // seen in the walk.
  source.fd = ::open(sys_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (source.fd < 0) {
    const int error = errno;
    return source.fail(ZIP_ER_OPEN, error, errno_text(error, sys_path));
  }
  struct stat status {};
  if (::fstat(source.fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != source.device ||
      status.st_ino != source.inode) {
    ::close(source.fd);
    source.fd = -1;
    return source.fail(ZIP_ER_OPEN, 0, fmt::format("{} was replaced while it was archived", sys_path));
  }
  // The same source can be opened again when close() repeats the writing, so each opening reads
  // from the start.
  source.offset = 0;
  return 0;
}

zip_int64_t read_source(FileSource& source, void* data, zip_uint64_t length) {
  // Never more than the size recorded when the file was added, so that a growing log file gives a
  // consistent entry.
  const std::uint64_t wanted = std::min<std::uint64_t>(length, source.size - source.offset);
  // Returning 0 means end of data. With a recorded size of 100 and 90 bytes read, a request for
  // 8192 is cut to 10, and the next call ends here even if the file has grown.
  if (wanted == 0) return 0;
  ssize_t count;
  do {
    count = ::read(source.fd, data, wanted);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    const int error = errno;
    return source.fail(ZIP_ER_READ, error, errno_text(error, source.outcome->sys_path));
  }
  // The file ended before its recorded size. That size was already given to libzip by
  // ZIP_SOURCE_STAT, so the entry fails instead of being written short.
  if (count == 0) {
    return source.fail(ZIP_ER_READ, 0,
                       fmt::format("{} became shorter while it was archived", source.outcome->sys_path));
  }
  source.offset += static_cast<std::uint64_t>(count);
  return count;
}

// The entry point libzip calls for a file's content, mostly from within zip_close. User_data is
// the FileSource made in add_file, which belongs to libzip once the source has been created.
zip_int64_t file_source_callback(void* user_data, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<FileSource*>(user_data);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      return open_source(*source);
    case ZIP_SOURCE_READ:
      return read_source(*source, data, length);
    case ZIP_SOURCE_CLOSE:
      if (source->fd >= 0) ::close(source->fd);
      // Reset so that ZIP_SOURCE_FREE does not close the same descriptor number a second time.
      source->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      // Yields null and sets the error when libzip's buffer is too small for the structure.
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
      // The last command for a source; the FileSource is gone after this line.
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not in the list, so libzip treats the source as one that can only be read from
      // start to end. The -1 ends the argument list.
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

// Registers files and folders with libzip and writes them out in close(). It borrows the archive
// handle, which must stay open while the writer is used. Adding methods throw ZipFailure or
// TimestampBefore1980 and leave earlier entries registered, so close() can still be called after a
// failed walk.
class ArchiveWriter {
 public:
  ArchiveWriter(zip_t* archive, std::string archive_sys_path) : archive_(archive), archive_sys_path_(std::move(archive_sys_path)) {
    // The identity stays empty when the archive does not exist yet; there is then no file the walk
    // could mistake for its own input.
    struct stat status {};
    if (::stat(archive_sys_path_.c_str(), &status) == 0) archive_identity_ = {status.st_dev, status.st_ino};
  }

  void add_file(const std::string& sys_path, const struct stat& status, const std::string& entry_name) {
    // An archive lying inside the folder being archived would otherwise be packed into itself.
    if (is_the_archive(status)) return;
    check_time(sys_path, status);
    // Opened once now, so that a file that cannot be read ends the archiving here, with every
    // entry before it kept.
    const int fd = ::open(sys_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ZipFailure{ZIP_ER_OPEN, errno, sys_path, errno_text(errno, sys_path)};
    ::close(fd);
    auto outcome = std::make_shared<SourceOutcome>(SourceOutcome{.sys_path = sys_path});
    auto* source_data = new FileSource{.outcome = outcome,
                                       .size = static_cast<std::uint64_t>(status.st_size),
                                       .mtime = status.st_mtime,
                                       .device = status.st_dev,
                                       .inode = status.st_ino};
    zip_error_init(&source_data->error);
    zip_source_t* source = zip_source_function(archive_, file_source_callback, source_data);
    // No source was created, so libzip will not send ZIP_SOURCE_FREE and the FileSource has to be
    // released by hand.
    if (source == nullptr) {
      zip_error_fini(&source_data->error);
      delete source_data;
      throw failure_of(zip_get_error(archive_), archive_sys_path_);
    }
    // An entry that already has this name is replaced, so archiving into an existing archive
    // updates its files.
    const zip_int64_t index = zip_file_add(archive_, entry_name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // On failure the source still belongs to the caller. Freeing it triggers ZIP_SOURCE_FREE,
      // which deletes the FileSource; deleting source_data here as well would free it twice.
      zip_source_free(source);
      throw failure_of(zip_get_error(archive_), archive_sys_path_);
    }
    outcome->index = static_cast<zip_uint64_t>(index);
    // Noted before finish_entry, which can throw: the entry is already in the archive by then, and
    // close() must be able to find it.
    sources_.push_back(std::move(outcome));
    finish_entry(index, status);
  }

  // Writes the archive out. A file that could not be read then is left out and the archive written
  // again with the others; its failure is returned, in the order of the entries. A failure of the
  // archive itself is thrown.
  std::vector<ZipFailure> close(ZipHandle& archive) {
    std::vector<ZipFailure> left_out;
    // A failed zip_close leaves the archive open with its changes, so it can be tried again. Each
    // further round has dropped at least one more source, which bounds the loop.
    while (zip_close(archive.get()) != 0) {
      const ZipFailure failure = failure_of(zip_get_error(archive.get()), archive_sys_path_);
      bool dropped = false;
      for (const auto& source : sources_) {
        if (!source->failure || source->dropped) continue;
        if (zip_delete(archive.get(), source->index) != 0)
          throw failure_of(zip_get_error(archive.get()), archive_sys_path_);
        source->dropped = true;
        dropped = true;
        left_out.push_back(*source->failure);
      }
      // No file is to blame, so the trouble lies with the archive itself, such as a full disk, and
      // another try would not help.
      if (!dropped) throw failure;
    }
    // A successful zip_close has already freed the archive; without the release the handle would
    // discard it a second time.
    archive.release();
    return left_out;
  }

  void add_folder(const std::string& sys_path, const struct stat& status, const std::string& entry_name) {
    check_time(sys_path, status);
    const zip_int64_t index = zip_dir_add(archive_, entry_name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      const ZipFailure failure = failure_of(zip_get_error(archive_), archive_sys_path_);
      // Returning here also skips finish_entry, so the folder entry already present keeps its
      // time.
      if (failure.zip_error == ZIP_ER_EXISTS) return;  // already in the archive
      throw failure;
    }
    finish_entry(index, status);
  }

  // A tree below `folder_sys_path`, named below `prefix`; `relative` is its path below the top
  // folder of the walk, which `include` is asked about.
  void add_tree(const std::string& folder_sys_path, const std::string& prefix, bool recursive,
                const ArchiveHooks& hooks, const std::string& relative = "") {
    std::vector<os::FolderEntry> entries;
    try {
      entries = os::list_folder(folder_sys_path, /*follow_link=*/false);
    } catch (const os::OSError& error) {
      throw ZipFailure{ZIP_ER_READ, error.error_number(), folder_sys_path, error.what()};
    }
    // Sorting makes the entry order independent of the order in which the file system lists names.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    struct SubFolder {
      std::string sys_path, entry_name, relative;
    };
    // Subfolders are walked after this folder's own entries, so the files directly in a folder
    // come before the contents of its subfolders.
    std::vector<SubFolder> sub_folders;
    for (const auto& entry : entries) {
      const std::string sys_path = os::join_path(folder_sys_path, entry.name);
      // With prefix "logs" and a folder "a" holding "b.txt", the file is stored as "logs/a/b.txt",
      // while include is asked about "a/b.txt".
      const std::string entry_name = prefix.empty() ? entry.name : prefix + "/" + entry.name;
      const std::string entry_relative = relative.empty() ? entry.name : relative + "/" + entry.name;
      struct stat status {};
      if (::lstat(sys_path.c_str(), &status) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        throw ZipFailure{ZIP_ER_READ, errno, sys_path, errno_text(errno, sys_path)};
      }
      // Links and special files are not asked about, since they are not archived anyway. A refused
      // folder is never queued in sub_folders, so its whole subtree is left out.
      if (hooks.include && (S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)) &&
          !hooks.include(entry_relative, S_ISDIR(status.st_mode))) {
        continue;
      }
      if (S_ISDIR(status.st_mode)) {
        // Without recursion a subfolder does not even get an empty folder entry.
        if (!recursive) continue;
        add_folder(sys_path, status, entry_name + "/");
        sub_folders.push_back({sys_path, entry_name, entry_relative});
      } else if (S_ISREG(status.st_mode)) {
        add_file(sys_path, status, entry_name);
      } else {
        QLOG_DEBUG("Not archiving {}: not a regular file or folder", sys_path);
      }
    }
    for (const auto& sub : sub_folders) add_tree(sub.sys_path, sub.entry_name, recursive, hooks, sub.relative);
  }

 private:
  // Compares device and inode, not the path, so another spelling or a hard link of the archive is
  // recognised too.
  bool is_the_archive(const struct stat& status) const {
    return archive_identity_ && archive_identity_->first == status.st_dev && archive_identity_->second == status.st_ino;
  }

  // ZIP's classic time field holds local time and starts in 1980, hence localtime_r. Since tm_year
  // counts from 1900, a value of 79 is refused and 80 accepted.
  static void check_time(const std::string& sys_path, const struct stat& status) {
    struct tm local {};
    const time_t mtime = status.st_mtime;
    if (::localtime_r(&mtime, &local) == nullptr || local.tm_year + 1900 < 1980) throw TimestampBefore1980{sys_path};
  }

  void finish_entry(zip_int64_t index, const struct stat& status) {
    const auto entry = static_cast<zip_uint64_t>(index);
    // Deflate for content; empty files and folders are stored (there is nothing to compress).
    const zip_int32_t method = S_ISREG(status.st_mode) && status.st_size > 0 ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    // The last argument of the first call, 0, selects the default compression level.
    if (zip_set_file_compression(archive_, entry, method, 0) != 0 ||
        zip_file_set_mtime(archive_, entry, status.st_mtime, 0) != 0) {
      throw failure_of(zip_get_error(archive_), archive_sys_path_);
    }
  }

  zip_t* archive_;
  std::string archive_sys_path_;
  std::optional<std::pair<dev_t, ino_t>> archive_identity_;
  std::vector<std::shared_ptr<SourceOutcome>> sources_;  // the files added, in entry order
};

// ---- Extracting ----

// The components an entry is written to: no drive letter, no empty, "." or ".." components.
std::vector<std::string> safe_components(std::string_view name) {
  std::vector<std::string> components;
  bool first = true;
  for (std::string_view rest = name;;) {
    const auto slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    // Only the first component can carry a drive: "C:/../a//b" becomes a, b and "C:x/y" becomes x,
    // y. The drive is cut off before the tests below, so "C:.." is dropped as well.
    if (first && component.size() >= 2 && component[1] == ':' &&
        ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'))) {
      component.remove_prefix(2);
    }
    first = false;
    // Dropping ".." rather than resolving it means "a/../b" is written to a/b; no component left
    // can lead out of the destination. A name such as "../" leaves no components at all.
    if (!component.empty() && component != "." && component != "..") components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return components;
}

// Builds a path for messages only; the extraction itself reaches its files through folder
// descriptors.
std::string joined(const std::string& root, const std::vector<std::string>& components, std::size_t count) {
  std::string path = root;
  for (std::size_t i = 0; i < count; ++i) path = os::join_path(path, components[i]);
  return path;
}

// What an extraction has made below its destination, in the order made, so that a failed
// extraction can take it away again.
struct MadeItem {
  // Relative to the destination, ending with the item's own name.
  std::vector<std::string> components;
  bool is_folder = false;
};

// Opens the folder made of the first `count` components below `root_fd`, creating what is missing
// when `made` is given (and noting it there); never follows a link.
os::UniqueFd open_folder_chain(int root_fd, const std::string& root, const std::vector<std::string>& components,
                               std::size_t count, std::vector<MadeItem>* made) {
  // A duplicate, so that the returned descriptor has its own owner and the caller's root stays
  // open. With a count of 0 it is the destination folder itself.
  os::UniqueFd folder(::dup(root_fd));
  if (!folder) raise_fs_error_for_errno(kExtractOperation, root);
  for (std::size_t i = 0; i < count; ++i) {
    if (made != nullptr) {
      // Only a folder this call really created is noted; one that existed is used but must survive
      // a rollback. For a/b/c at i = 1 the noted components are a, b.
      if (::mkdirat(folder.get(), components[i].c_str(), 0777) == 0) {
        made->push_back({{components.begin(), components.begin() + static_cast<std::ptrdiff_t>(i + 1)}, true});
      } else if (errno != EEXIST) {
        raise_fs_error_for_errno(kExtractOperation, joined(root, components, i + 1));
      }
    }
    // Opening each step relative to the previous descriptor with O_NOFOLLOW makes a link or a
    // plain file at any level fail the extraction instead of redirecting it.
    os::UniqueFd next(::openat(folder.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) raise_fs_error_for_errno(kExtractOperation, joined(root, components, i + 1));
    folder = std::move(next);
  }
  return folder;
}

void set_times(int fd, time_t time, const std::string& sys_path) {
  // The same time, in whole seconds, is set for both last access and last modification.
  const struct timespec times[2] = {{time, 0}, {time, 0}};
  if (::futimens(fd, times) != 0) raise_fs_error_for_errno(kExtractOperation, sys_path);
}

[[noreturn]] void raise_bad_zip_file(const std::string& archive_sys_path, const std::string& text) {
  QLOG_WARNING("Bad zip file. {}", text);
  throw FileSystemError({.msg = "Bad zip file: %(path)s", .path = archive_sys_path, .details = text});
}

// Writes the entry's content to `fd`; its size must be the size it declares.
void write_entry(zip_t* archive, const zip_stat_t& entry, int fd, const std::string& archive_sys_path,
                 const std::string& sys_path, std::vector<char>& buffer) {
  zip_file_t* file = zip_fopen_index(archive, entry.index, 0);
  if (file == nullptr) {
    const ZipFailure failure = failure_of(zip_get_error(archive), archive_sys_path);
    if (is_damage(failure.zip_error)) raise_bad_zip_file(archive_sys_path, failure.text);
    raise_for(failure, kExtractOperation);
  }
  // Closes the entry on every way out, including the errors raised below.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
  std::uint64_t total = 0;
  for (;;) {
    // At most one byte more than declared is read: enough to tell that an entry holds more.
    const std::uint64_t wanted = std::min<std::uint64_t>(buffer.size(), entry.size - total + 1);
    // For an entry declaring 5 bytes the first request is for 6. If 5 arrive, the next request is
    // for 1 and has to return 0; if 6 arrive, the surplus shows at once.
    const zip_int64_t count = zip_fread(file, buffer.data(), wanted);
    if (count < 0) {
      const ZipFailure failure = failure_of(zip_file_get_error(file), archive_sys_path);
      if (is_damage(failure.zip_error)) raise_bad_zip_file(archive_sys_path, failure.text);
      raise_for(failure, kExtractOperation);
    }
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    // Leaves before the surplus block is written, so the file never grows beyond the declared size
    // that the limit and free space checks relied on.
    if (total > entry.size) break;
    // A write may take only part of the block, so it goes on from where the last one stopped.
    for (zip_int64_t written = 0; written < count;) {
      const ssize_t n = os::system_write(fd, buffer.data() + written, static_cast<std::size_t>(count - written));
      if (n < 0) {
        if (errno == EINTR) continue;
        raise_fs_error_for_errno(kExtractOperation, sys_path);
      }
      written += n;
    }
  }
  // Reached both on a surplus and when the data ended early.
  if (total != entry.size) {
    raise_bad_zip_file(archive_sys_path, fmt::format("The entry {} holds {} bytes than the {} it declares", entry.name,
                                                     total > entry.size ? "more" : "fewer", entry.size));
  }
}

// The folders of a path that do not exist yet, the deepest first.
std::vector<std::string> missing_folders(const std::string& sys_path) {
  std::vector<std::string> missing;
  // With only /a present, "/a/b/c" gives "/a/b/c", "/a/b". Since lstat is used, a dangling link
  // counts as existing, and any error other than ENOENT ends the search.
  for (std::filesystem::path folder(sys_path); !folder.empty(); folder = folder.parent_path()) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0 || errno != ENOENT) break;
    missing.push_back(folder.string());
    // The root is its own parent, so without this stop the loop could go on forever there.
    if (folder == folder.parent_path()) break;
  }
  return missing;
}

// Takes away what a failed extraction made, the last made first; what cannot be removed (a folder
// someone else put something in) stays.
void remove_made(int root_fd, const std::string& root, const std::vector<MadeItem>& made,
                 const std::vector<std::string>& made_destination_folders) {
  // Backwards, because a folder can only be removed once the items made inside it later are gone.
  for (auto item = made.rbegin(); item != made.rend(); ++item) {
    // Caught for each item, so that one that cannot be reached does not keep the others from being
    // removed.
    try {
      const os::UniqueFd folder =
          open_folder_chain(root_fd, root, item->components, item->components.size() - 1, nullptr);
      // A name already gone is fine. It happens, for example, when two entries had the same name
      // and the file was noted twice.
      if (::unlinkat(folder.get(), item->components.back().c_str(), item->is_folder ? AT_REMOVEDIR : 0) != 0 &&
          errno != ENOENT) {
        QLOG_DEBUG("Could not remove {} after the failed extraction: {}",
                   joined(root, item->components, item->components.size()), std::strerror(errno));
      }
    } catch (const FileSystemError& error) {
      QLOG_DEBUG("Could not remove {} after the failed extraction: {}",
                 joined(root, item->components, item->components.size()), error.what());
    }
  }
  for (const auto& folder : made_destination_folders) {
    // The list runs from the deepest folder upwards; if one cannot be removed, its parents are not
    // empty either.
    if (::rmdir(folder.c_str()) != 0) break;
  }
}

}  // namespace

// Opening makes libzip look at the archive's structure, not unpack its contents, so true does not
// mean that each entry can be extracted.
bool is_valid_zip_file(const std::string& sys_path) {
  int error = ZIP_ER_OK;
  zip_t* archive = zip_open(sys_path.c_str(), ZIP_RDONLY, &error);
  if (archive != nullptr) {
    zip_discard(archive);
    return true;
  }
  // These codes are the plain answers "not an archive" or "no such file" and stay silent; others,
  // such as a denied access, are logged because the file might still be an archive.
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
             const std::string& dest_path, bool recursive, const ArchiveHooks& hooks) {
  struct stat source_status {};
  // Checked before the archive is opened, so a missing source leaves the destination untouched. A
  // link is not followed and ends up in the "not a regular file" branch below.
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
      writer.add_tree(source_sys_path, prefix, recursive, hooks);
    } else if (S_ISREG(source_status.st_mode)) {
      std::string name = source_sys_path;
      while (name.size() > 1 && name.back() == '/') name.pop_back();
      // "/x/y/" has become "/x/y" and gives "y". Without a slash rfind returns npos, and npos + 1
      // wraps to 0, which keeps the whole name.
      name = name.substr(name.rfind('/') + 1);
      writer.add_file(source_sys_path, source_status, prefix.empty() ? name : prefix + "/" + name);
    } else {
      QLOG_DEBUG("Not archiving {}: not a regular file or folder", source_sys_path);
    }
  } catch (const ZipFailure& error) {
    // Kept rather than raised at once, so that the entries registered before the failure are still
    // written out below.
    failure = error;
  } catch (const TimestampBefore1980& error) {
    too_old = error;
  }

  // Called after a failed walk as well. If the hook throws, the handle discards the pending
  // changes and the archive on disk is unchanged.
  if (hooks.before_writing) hooks.before_writing();
  // What was added before a failure is written out, without the files that could not be read.
  std::vector<ZipFailure> left_out;
  try {
    left_out = writer.close(archive_handle);
  } catch (const ZipFailure& error) {
    // A failure of the walk came first and takes precedence over one of the close.
    if (!failure) failure = error;
  }
  // Raised even with ignore_errors and ahead of other failures, though only after the earlier
  // entries have been written.
  if (too_old) {
    QLOG_WARNING("zipping file encountered a file whose timestamps are before 1980");
    raise_fs_error(FSErrorKind::FSOperationFailedError,
                   {.path = too_old->path,
                    .details = "ZIP does not support timestamps before 1980",
                    .opname = std::string(kArchiveOperation)});
  }
  // The files left out at the close were added before a failure of the walk (if any).
  if (failure) left_out.push_back(*failure);
  if (left_out.empty()) return;
  if (ignore_errors) {
    for (const auto& error : left_out)
      QLOG_WARNING("Error while archiving item. Currently swallowing error {}", error.text);
    return;
  }
  // Only the first failure in order is raised; the archive has the other files by now unless the
  // close itself failed.
  raise_for(left_out.front(), kArchiveOperation);
}

void extract_folder(const std::string& source_sys_path, const std::string& destination_sys_path,
                    const ExtractLimits& limits) {
  int open_error = ZIP_ER_OK;
  ZipHandle archive_handle(zip_open(source_sys_path.c_str(), ZIP_RDONLY, &open_error));
  if (!archive_handle) {
    const ZipFailure failure = open_failure_of(open_error, source_sys_path);
    if (is_damage(failure.zip_error)) raise_bad_zip_file(source_sys_path, failure.text);
    raise_for(failure, kExtractOperation);
  }
  zip_t* archive = archive_handle.get();

  // Everything is checked before anything is written: the names, the sizes the entries declare
  // (which the writing holds them to), their total against the limit and against the free space.
  struct Entry {
    // Its name points into memory of the open archive, so the entries must not outlive
    // archive_handle.
    zip_stat_t stat;
    std::vector<std::string> components;
    bool is_folder = false;
    time_t time = 0;
  };
  std::vector<Entry> entries;
  std::uint64_t total_size = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry entry;
    // Name, size and index must all be known: the name gives the target, the size feeds the limit,
    // and the index is what write_entry opens.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &entry.stat) != 0 ||
        (entry.stat.valid & (ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_INDEX)) !=
            (ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_INDEX)) {
      raise_bad_zip_file(source_sys_path, zip_strerror(archive));
    }
    const std::string_view name(entry.stat.name);
    entry.components = safe_components(name);
    // Nothing usable is left of the name, so the entry is skipped without an error.
    if (entry.components.empty()) continue;
    entry.is_folder = name.back() == '/';
    entry.time = (entry.stat.valid & ZIP_STAT_MTIME) != 0 ? entry.stat.mtime : ::time(nullptr);
    if (!entry.is_folder) {
      // Comparing with the remainder avoids an overflowing sum, and the remainder cannot wrap
      // because total_size never passes the limit. With a limit of 100 and 60 used, 40 more bytes
      // pass and 41 raise.
      if (entry.stat.size > limits.max_total_size - total_size) {
        raise_fs_error(FSErrorKind::FSOperationFailedError,
                       {.msg = fmt::format("%(path)s expands to more than the {} bytes allowed", limits.max_total_size),
                        .path = source_sys_path,
                        .opname = std::string(kExtractOperation)});
      }
      total_size += entry.stat.size;
    }
    entries.push_back(std::move(entry));
  }
  // Taken before create_directories, since afterwards nothing would show which folders are new and
  // may be removed again.
  std::vector<std::string> made_destination_folders = missing_folders(destination_sys_path);
  // Free space can only be asked of a folder that exists. If "/a/b/c" and "/a/b" are missing, this
  // is "/a"; for a relative path with nothing existing it is empty, and "." is used.
  const std::string existing_folder =
      made_destination_folders.empty() ? destination_sys_path
                                       : std::filesystem::path(made_destination_folders.back()).parent_path().string();
  const bool room = quarn_convert_os_errors(kExtractOperation, existing_folder, [&] {
    return has_free_space(existing_folder.empty() ? "." : existing_folder, total_size, limits.free_space);
  });
  if (!room) {
    raise_fs_error(FSErrorKind::FSStorageSpaceError,
                   {.path = destination_sys_path,
                    .details = fmt::format("{} needs {} bytes and {} bytes must stay free", source_sys_path, total_size,
                                           MIN_ACCEPTABLE_FREE_DISK_SPACE),
                    .opname = std::string(kExtractOperation)});
  }

  quarn_convert_os_errors(kExtractOperation, destination_sys_path,
                          [&] { std::filesystem::create_directories(destination_sys_path); });
  // The destination itself may be a link to a folder; links are refused only below it.
  const os::UniqueFd root(::open(destination_sys_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    // Saved first, because the calls in remove_made can overwrite errno. The list of made items is
    // empty there, so the -1 is never used as a descriptor.
    const int error = errno;
    remove_made(-1, destination_sys_path, {}, made_destination_folders);
    raise_fs_error_for_errno(kExtractOperation, destination_sys_path, error);
  }

  std::vector<MadeItem> made;
  try {
    struct FolderTime {
      std::vector<std::string> components;
      time_t time;
    };
    std::vector<FolderTime> folder_times;
    std::vector<char> buffer(1 << 16);
    for (const Entry& entry : entries) {
      const auto& components = entry.components;
      if (entry.is_folder) {
        open_folder_chain(root.get(), destination_sys_path, components, components.size(), &made);
        // Noted for folders that existed before too. Parents created only because a file needed
        // them have no entry and keep the time of their creation.
        folder_times.push_back({components, entry.time});
        continue;
      }
      // The last component is the file's own name, so the chain stops one short; a file at the top
      // level gets the destination folder.
      const os::UniqueFd folder =
          open_folder_chain(root.get(), destination_sys_path, components, components.size() - 1, &made);
      const std::string sys_path = joined(destination_sys_path, components, components.size());
      // Never written through a name already there (a hard link would change a file elsewhere):
      // the name is removed and the entry's file made anew.
      if (::unlinkat(folder.get(), components.back().c_str(), 0) != 0 && errno != ENOENT)
        raise_fs_error_for_errno(kExtractOperation, sys_path);
      // O_EXCL makes this fail if the name has come back since the removal, rather than write into
      // a file made by someone else.
      const os::UniqueFd file(::openat(folder.get(), components.back().c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
      if (!file) raise_fs_error_for_errno(kExtractOperation, sys_path);
      // Noted before the content is written, so that a half-written file is removed as well.
      made.push_back({components, false});
      write_entry(archive, entry.stat, file.get(), source_sys_path, sys_path, buffer);
      // After the content, because each write would set the modification time to now.
      set_times(file.get(), entry.time, sys_path);
    }
    // Folders last, so that writing their contents does not change their times.
    for (const auto& folder : folder_times) {
      // No list is passed, so nothing is created here; a folder that has vanished meanwhile raises
      // an error.
      const os::UniqueFd fd =
          open_folder_chain(root.get(), destination_sys_path, folder.components, folder.components.size(), nullptr);
      set_times(fd.get(), folder.time, joined(destination_sys_path, folder.components, folder.components.size()));
    }
  } catch (...) {
    // The files and folders opened in the try block are closed by now, while root is still open
    // for the removal. The original exception then goes on to the caller.
    remove_made(root.get(), destination_sys_path, made, made_destination_folders);
    throw;
  }
}

}  // namespace quarn
