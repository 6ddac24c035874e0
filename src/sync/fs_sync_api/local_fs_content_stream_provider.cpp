#include "sync/fs_sync_api/local_fs_content_stream_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "desktop_utils/file_utils.h"
#include "log/log.h"
#include "os/unique_fd.h"
#include "platform/item_does_not_exist.h"
#include "platform/os_fs_ext/native_id_validator.h"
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

// The stable copy of a plain file, or the file itself when the disk has no room for the copy.
StreamableObjectResult file_upload_object(const OSFSExt& extended_api, const std::string& path) {
  os::File opened = extended_api.open_for_read_without_blocking_reads_or_deletes(path);
  auto original = std::make_shared<FileStream>(os::UniqueFd(opened.release()));
  const std::filesystem::path temp_folder = get_system_temp_dir();
  std::shared_ptr<FileStream> copy;
  try {
    copy = anonymous_temp_file(temp_folder);
    QLOG_DEBUG("Copying file to temp file {}", (temp_folder / "<unnamed>").string());
    std::string sha1 = copy_content_stream(*original, *copy);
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
            is_package ? package_upload_object(sys_path) : file_upload_object(extended_api, path);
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
                                                           std::string adapter_id, std::string adapter_name)
    : content_stream_class_(std::move(content_stream_class)) {
  const OSFSExt& extended_api = local_os_fs->extended_api();
  shared_ = std::make_shared<const Shared>(Shared{.logical_item_shadow = std::move(logical_item_shadow),
                                                  .local_os_fs = std::move(local_os_fs),
                                                  .adapter_id = std::move(adapter_id),
                                                  .adapter_name = std::move(adapter_name),
                                                  .native_id_validator = NativeIDValidator(extended_api)});
}

std::shared_ptr<LocalContentStream> LocalFSContentStreamProvider::get_content_stream(
    const ItemID& item_id, std::int64_t sync_event_seq_no) const {
  std::shared_ptr<const Shared> shared = shared_;
  auto get_path = [shared, item_id] { return shared->logical_item_shadow->get_path_for_item_id(item_id); };
  auto get_streamable_object = [shared, sync_event_seq_no](const ItemID& id) {
    return parse_and_throw_item_access_exceptions("get_content_stream", shared->adapter_name,
                                                  [&] { return fetch(*shared, id, sync_event_seq_no); });
  };
  return content_stream_class_(item_id, std::move(get_streamable_object), sync_event_seq_no, std::move(get_path));
}

}  // namespace quarn
