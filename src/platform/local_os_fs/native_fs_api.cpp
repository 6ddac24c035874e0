/*
 * Works on absolute paths directly through system calls and the `os` helpers, and turns their
 * failures into file-system family errors. Temporary items get their random name from the system,
 * and a `NativeTempFile` then owns the open file until it is closed. Both `copy_file` and the
 * fallback of `move_file` send the content through `copy_or_remove`, which uses the one stored
 * write function and unlinks a partial result. Moves try a plain rename first, and only
 * `move_file` can go on to copy.
 */
#include "platform/local_os_fs/native_fs_api.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "log/log.h"
#include "os/file_status.h"
#include "os/os_error.h"
#include "os/same_item_rename.h"
#include "platform/same_item_rename.h"
#include "util/fs_errors.h"

namespace quarn {

namespace {

// The `error_code` overload does not throw: when the environment names something that is not a
// folder, `error` is set and "/tmp" is used.
std::string system_temp_folder() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : folder.string();
}

// An empty string counts as no parent, the same as `nullopt`.
std::string parent_or_temp(const std::optional<std::string>& parent_sys_path) {
  return parent_sys_path && !parent_sys_path->empty() ? *parent_sys_path : system_temp_folder();
}

// A new empty file (0600) beside `path`, hidden, with a name made from `path`'s name.
os::File create_sibling_temp_file(const std::string& path) {
  // For "/data/a.txt" the pattern is "/data/.a.txt.quarn-copy-XXXXXX". Staying in the
  // destination's folder keeps the later rename within one volume.
  std::filesystem::path p(path);
  std::string pattern = os::join_path(p.parent_path().string(), "." + p.filename().string() + ".quarn-copy-XXXXXX");
  // `mkostemp` writes the chosen name over the six X in `pattern` itself, so `pattern` is the real
  // path afterwards.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) os::raise_last_os_error("Cannot create temporary file", p.parent_path().string());
  return os::File(fd, pattern);
}

// Copies the open source into the open destination; on failure the destination path is unlinked
// (its own failure ignored) and the error raised again.
void copy_or_remove(os::File& in, os::File& out, const os::WriteFunction& write) {
  try {
    os::copy_file_contents(in, out, write);
    // Closed inside the `try`, because a write error may be reported only at close and must count
    // as a failed copy.
    out.close();
  } catch (...) {
    if (::unlink(out.name().c_str()) != 0 && errno != ENOENT) {
      QLOG_DEBUG("Could not remove the partial copy {} ({})", out.name(),
                 std::error_code(errno, std::generic_category()).message());
    }
    throw;
  }
}

}  // namespace

// An exception leaving a destructor would end the program, so a failed close or removal is only
// logged here. Callers that need to know call `close()` themselves first.
NativeTempFile::~NativeTempFile() {
  try {
    close();
  } catch (const std::exception& error) {
    QLOG_WARNING("Could not close temporary file {}: {}", file_.name(), error.what());
  }
}

void NativeTempFile::close() {
  // Lets the destructor run after an explicit `close()` without unlinking a path that may belong
  // to another file by then.
  if (!file_.is_open()) return;
  std::string path = file_.name();
  file_.close();
  // ENOENT is accepted: a file that was already moved away or deleted needs no removal.
  if (delete_on_close_ && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    raise_fs_error_for_errno("close temporary file", path);
  }
}

std::string NativeFSAPI::create_temp_folder(const std::optional<std::string>& parent_sys_path) const {
  std::string pattern = os::join_path(parent_or_temp(parent_sys_path), "tmpXXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr)
    raise_fs_error_for_errno("create_temp_folder", parent_or_temp(parent_sys_path));
  return pattern;
}

NativeTempFile NativeFSAPI::create_temp_file(const std::optional<std::string>& parent_sys_path,
                                             bool delete_on_close) const {
  std::string pattern = os::join_path(parent_or_temp(parent_sys_path), "tmpXXXXXX");
  // `O_CLOEXEC` keeps the descriptor from being inherited by programs this process starts.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) raise_fs_error_for_errno("create_temp_file", parent_or_temp(parent_sys_path));
  return NativeTempFile(os::File(fd, pattern), delete_on_close);
}

void NativeFSAPI::move_folder(const std::string& src_sys_path, const std::string& dst_sys_path, bool overwrite) const {
  quarn_convert_os_errors("move_folder", src_sys_path, [&] {
    if (overwrite) {
      try {
        os::remove_tree(dst_sys_path);
      } catch (const os::OSError& error) {
        // Only a missing destination is passed over; any other failure to delete it stops the move
        // before the source is touched.
        if (error.error_number() != ENOENT) throw;
      }
    }
    // Even after the deletion the rename refuses an existing destination, so an item created there
    // in between is not overwritten. There is no copy fallback: a folder on another volume gives
    // an error.
    os::rename_no_replace(src_sys_path, dst_sys_path);
  });
}

void NativeFSAPI::move_file(const std::string& src_sys_path, const std::string& dst_sys_path) const {
  quarn_convert_os_errors("move_file", src_sys_path, [&] {
    try {
      // rename(2) between two names of one item succeeds and changes nothing.
      if (os::is_same_item(src_sys_path, dst_sys_path)) {
        rename_same_item(src_sys_path, dst_sys_path);
      } else {
        os::rename_replacing(src_sys_path, dst_sys_path);
      }
      return;
    } catch (const os::OSError& error) {
      // A permission refusal ends the move here; other errors, such as EXDEV for two volumes, go
      // on to the copy. A missing source also gets that far and then fails when it is opened.
      if (error.error_number() == EACCES || error.error_number() == EPERM) throw;
      QLOG_DEBUG("Renaming {} to {} failed ({}); copying it instead", src_sys_path, dst_sys_path, error.what());
    }
    os::File in = os::open_file(src_sys_path, O_RDONLY);
    // A folder or a device whose rename failed must not be treated as content to copy.
    if (!os::get_file_status(in.fd()).is_regular_file()) os::raise_os_error(EINVAL, "Not a regular file", src_sys_path);
    os::File out = create_sibling_temp_file(dst_sys_path);
    std::string temp_path = out.name();
    copy_or_remove(in, out, write_);
    try {
      // The content is complete and closed by now, so readers of the destination see either the
      // old file or the whole new one. If the rename fails, the temporary file is removed and the
      // destination stays as it was.
      os::rename_replacing(temp_path, dst_sys_path);
    } catch (...) {
      ::unlink(temp_path.c_str());
      throw;
    }
    // The source goes last, so a failure at any earlier step leaves it in place. If this unlink
    // fails, both files exist and the error is still raised.
    if (::unlink(src_sys_path.c_str()) != 0) os::raise_last_os_error("Cannot remove the moved file", src_sys_path);
  });
}

void NativeFSAPI::copy_file(const std::string& src_sys_path, const std::string& dst_sys_path) const {
  quarn_convert_os_errors("copy_file", src_sys_path, [&] {
    os::File in = os::open_file(src_sys_path, O_RDONLY);
    auto source = os::get_file_status(in.fd());
    if (source.is_directory()) os::raise_os_error(EISDIR, "Is a folder", src_sys_path);
    // Opened without `O_TRUNC` on purpose: the destination may be a hard link or a symbolic link
    // to the source, and truncating at open would empty the source before the check below.
    os::File out = os::open_file(dst_sys_path, O_WRONLY | O_CREAT, 0666);
    auto destination = os::get_file_status(out.fd());
    // Inode numbers are unique only within one device, so both values must match.
    if (destination.inode == source.inode && destination.device == source.device) {
      // Never truncate or delete it: it is the source.
      throw FSOperationFailedError(
          FSErrorInfo{.msg = "%(path)s cannot be copied onto itself", .path = dst_sys_path, .opname = "copy_file"});
    }
    if (::ftruncate(out.fd(), 0) != 0) os::raise_last_os_error("Cannot truncate file", dst_sys_path);
    copy_or_remove(in, out, write_);
  });
}

std::uint64_t NativeFSAPI::get_file_size(const std::string& src_sys_path) const {
  struct stat st {};
  if (::stat(src_sys_path.c_str(), &st) != 0) raise_fs_error_for_errno("get_file_size", src_sys_path);
  return static_cast<std::uint64_t>(st.st_size);
}

bool NativeFSAPI::clean_up_dir_at_path(const std::string& src_sys_path) const {
  // The callback logs each item that could not be removed and does not throw, so the result is
  // true even when parts of the tree remain.
  os::remove_tree(src_sys_path, [](const std::string& path, int error) {
    QLOG_DEBUG("Could not remove {} while cleaning up: {}", path,
               std::error_code(error, std::generic_category()).message());
  });
  return true;
}

}  // namespace quarn
