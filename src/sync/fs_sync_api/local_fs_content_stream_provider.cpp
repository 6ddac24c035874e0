#include "sync/fs_sync_api/local_fs_content_stream_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "conf/configuration.h"
#include "desktop_utils/file_utils.h"
#include "log/log.h"
#include "os/unique_fd.h"
#include "platform/item_does_not_exist.h"
#include "platform/os_fs_ext/native_id_validator.h"
#include "sync/core/fs_api_result.h"
#include "sync/core/sync_failure_reason.h"
#include "util/item_type.h"
#include "util/sync_event_type.h"
#include "util/zip_utils.h"

namespace quarn {

struct LocalFSContentStreamProvider::Shared {
  std::shared_ptr<const SyncSideMonitor> logical_item_shadow;
  std::shared_ptr<const LocalOSFS> local_os_fs;
  std::string adapter_id;
  std::string adapter_name;
  NativeIDValidator native_id_validator;
  bool waits_for_writers = true;
};

namespace {

bool is_disk_full(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FSStorageSpaceError&) {
    return true;
  } catch (const std::system_error& e) {
    return e.code() == std::errc::no_space_on_device || e.code().value() == EDQUOT;
  } catch (...) {
    return false;
  }
}

// A new file in the system's temporary folder that has no name, so it goes away when closed.
std::shared_ptr<FileStream> anonymous_temp_file(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, removed at once.
    std::string name = (folder / "quarn-upload-XXXXXX").string();
    fd = ::mkstemp(name.data());
    if (fd >= 0) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::unlink(name.c_str());
    }
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file in " + folder.string());
  return std::make_shared<FileStream>(os::UniqueFd(fd));
}

StreamableObjectResult upload_object(std::shared_ptr<FileStream> stream, std::optional<std::string> sha1) {
  StreamableObjectResult result;
  result.sha1 = std::move(sha1);
  result.close = [stream] { stream->close(); };
  result.stream = std::move(stream);
  return result;
}

// How long a changed file must have been left alone before it is uploaded
// (`local.upload.settle_time`, seconds): a file a program keeps writing is uploaded once it pauses,
// not once per write.
double upload_settle_time() {
  constexpr std::string_view key = "local.upload.settle_time";
  const Configuration& configuration = Configuration::get_shared_instance();
  return configuration.contains(key) ? configuration.get_double(key) : 2.0;
}

// What tells a version of a file from the next: its size and its modification time.
struct FileVersionStamp {
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileVersionStamp&) const = default;
};

FileVersionStamp version_stamp(int fd, const std::string& path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) raise_fs_error_for_errno("get_content_stream", path, errno);
  return FileVersionStamp{.size = status.st_size,
                          .modified_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                                         status.st_mtim.tv_nsec};
}

// A file whose upload waits: it is being written. Its event is retried a little later, by when a
// newer change of the file may have taken its place.
class BeingWritten final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void raise_being_written(const std::string& path) { throw BeingWritten(path + " is being written"); }

// Refuses the upload of a file changed within the settle time (one dated in the future counts as
// left alone: it would otherwise wait for ever).
void require_left_alone(const FileVersionStamp& stamp, const std::string& path) {
  const double settle_time = upload_settle_time();
  if (settle_time <= 0) return;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double age = now - static_cast<double>(stamp.modified_ns) / 1e9;
  if (age < 0 || age >= settle_time) return;
  QLOG_DEBUG("{} was changed {:.1f} s ago; it is uploaded once it has been left alone for {} s", path, age,
            settle_time);
  raise_being_written(path);
}

// The stable copy of a plain file, or the file itself when the disk has no room for the copy. A
// file changed while it is copied is not uploaded: the copy may hold parts of two versions.
StreamableObjectResult file_upload_object(const OSFSExt& extended_api, const std::string& path,
                                          bool waits_for_writers) {
  os::File opened = extended_api.open_for_read_without_blocking_reads_or_deletes(path);
  auto original = std::make_shared<FileStream>(os::UniqueFd(opened.release()));
  const FileVersionStamp before = version_stamp(original->fd(), path);
  if (waits_for_writers) require_left_alone(before, path);
  const std::filesystem::path temp_folder = get_system_temp_dir();
  std::shared_ptr<FileStream> copy;
  try {
    copy = anonymous_temp_file(temp_folder);
    QLOG_DEBUG("Copying file to temp file {}", (temp_folder / "<unnamed>").string());
    std::string sha1 = copy_content_stream(*original, *copy);
    if (version_stamp(original->fd(), path) != before) {
      QLOG_INFO("{} changed while it was read for its upload; the upload waits for a version left alone", path);
      raise_being_written(path);
    }
    copy->seek(0);
    original->close();
    return upload_object(std::move(copy), std::move(sha1));
  } catch (...) {
    if (copy) copy->close();
    if (!is_disk_full(std::current_exception())) throw;
  }
  QLOG_WARNING(
      "Local API call failed. Not enough space left on the device for temp copy. Falling back to uploading original");
  // The failed copy read part of the file: the upload and its SHA-1 both start at the beginning.
  original->seek(0);
  std::string sha1 = pyfile_sha1(*original);
  return upload_object(std::move(original), std::move(sha1));
}

// The package folder's contents zipped into a temporary file that goes away when closed.
StreamableObjectResult package_upload_object(const std::string& package_sys_path) {
  const std::filesystem::path folder = create_temp_dir();
  const std::filesystem::path zip_path = folder / "package.zip";
  std::shared_ptr<FileStream> zipped;
  try {
    QLOG_INFO("Zipping the package to temp file {}", zip_path.string());
    archive(package_sys_path, zip_path.string());
    zipped = std::make_shared<FileStream>(zip_path, O_RDONLY);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::string sha1 = pyfile_sha1(*zipped);
    return upload_object(std::move(zipped), std::move(sha1));
  } catch (...) {
    if (zipped) zipped->close();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    throw;
  }
}

StreamableObjectResult fetch(const LocalFSContentStreamProvider::Shared& shared, const ItemID& item_id,
                             std::int64_t sync_event_seq_no) {
  const std::string path = shared.logical_item_shadow->get_path_for_item_id(item_id);
  const std::optional<NativeID> native_id = shared.logical_item_shadow->native_id_for_item_id(item_id);
  if (!native_id || !std::holds_alternative<LocalNativeID>(*native_id)) {
    throw ItemDoesNotExist(fmt::format("No local native id for item_id {}", item_id));
  }
  const LocalNativeID& local_native_id = std::get<LocalNativeID>(*native_id);
  QLOG_DEBUG("Retrieving item content stream from local. item_id={}. path={}, native_id: {}", item_id, path,
             *native_id);
  const OSFSExt& extended_api = shared.local_os_fs->extended_api();
  const std::string sys_path = shared.local_os_fs->path_to_sys_path(path);
  const bool is_package = local_native_id.native_item_type == NativeItemType::PACKAGE;
  return shared.native_id_validator.validate(
      sys_path, local_native_id, sys_path, local_native_id, SyncEventType::EDIT, [&] {
        const auto [content_created_at, content_updated_at] = extended_api.get_file_timestamps(path);
        StreamableObjectResult result =
            is_package ? package_upload_object(sys_path)
                       : file_upload_object(extended_api, path, shared.waits_for_writers);
        result.seq_no = sync_event_seq_no;
        result.adapter_id = shared.adapter_id;
        result.content_created_at = content_created_at;
        result.content_updated_at = content_updated_at;
        result.is_package = is_package;
        return result;
      });
}

}  // namespace

LocalFSContentStreamProvider::ContentStreamFactory LocalFSContentStreamProvider::local_content_stream_factory() {
  return [](ItemID item_id, SyncContentStream::Opener get_streamable_object, std::int64_t sync_event_seq_no,
            LocalContentStream::GetPath get_path) {
    return std::make_shared<LocalContentStream>(std::move(item_id), std::move(get_streamable_object),
                                                sync_event_seq_no, std::move(get_path));
  };
}

LocalFSContentStreamProvider::LocalFSContentStreamProvider(ContentStreamFactory content_stream_class,
                                                           std::shared_ptr<const SyncSideMonitor> logical_item_shadow,
                                                           std::shared_ptr<const LocalOSFS> local_os_fs,
                                                           std::string adapter_id, std::string adapter_name,
                                                           bool waits_for_writers)
    : content_stream_class_(std::move(content_stream_class)) {
  const OSFSExt& extended_api = local_os_fs->extended_api();
  shared_ = std::make_shared<const Shared>(Shared{.logical_item_shadow = std::move(logical_item_shadow),
                                                  .local_os_fs = std::move(local_os_fs),
                                                  .adapter_id = std::move(adapter_id),
                                                  .adapter_name = std::move(adapter_name),
                                                  .native_id_validator = NativeIDValidator(extended_api),
                                                  .waits_for_writers = waits_for_writers});
}

std::shared_ptr<LocalContentStream> LocalFSContentStreamProvider::get_content_stream(
    const ItemID& item_id, std::int64_t sync_event_seq_no) const {
  std::shared_ptr<const Shared> shared = shared_;
  auto get_path = [shared, item_id] { return shared->logical_item_shadow->get_path_for_item_id(item_id); };
  auto get_streamable_object = [shared, sync_event_seq_no](const ItemID& id) {
    return parse_and_throw_item_access_exceptions("get_content_stream", shared->adapter_name, [&] {
      try {
        return fetch(*shared, id, sync_event_seq_no);
      } catch (const BeingWritten&) {
        throw SyncContentStreamException(FSAPIResult(false, SyncFailureReason::TRANSIENT_ERROR, nullptr, nullptr,
                                                     std::nullopt, shared->adapter_name));
      }
    });
  };
  return content_stream_class_(item_id, std::move(get_streamable_object), sync_event_seq_no, std::move(get_path));
}

}  // namespace quarn
