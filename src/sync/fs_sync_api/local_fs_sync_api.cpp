/*
 * Applies the service's changes to the local sync folder: it creates, replaces, deletes, moves and
 * locks items. An operation looks up the item's path and native id in the shadow, announces the
 * change to the executor transaction, and touches the disk inside the native id validator's
 * callback, through folders opened from the root. New content is first downloaded and checked in a
 * temporary folder, and only then renamed or swapped into place. Deletes and edits compare the
 * file on disk with the last-synced version, so a file the user changed meanwhile is kept and the
 * operation fails.
 */
#include "sync/fs_sync_api/local_fs_sync_api.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "os/file_tree.h"
#include "os/os_error.h"
#include "platform/same_item_rename.h"
#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/core/item_access_failures.h"
#include "sync/core/item_status_reason.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/sync_content_stream.h"
#include "sync/core/sync_failure_reason.h"
#include "sync/core/syncability_rules.h"
#include "remote_logging/metrics_models.h"
#include "util/app_metric_sink.h"
#include "util/log_utils.h"
#include "util/sync_event_type.h"

namespace quarn {

namespace {

constexpr std::string_view kMetricsModule = "local_fs_sync_api";
constexpr std::size_t kDownloadBlockSize = 16384;
// The name of the file a download is written to, inside the download's own temporary folder.
constexpr std::string_view kDownloadFileName = "download";

using Clock = std::chrono::steady_clock;

// Paths are relative to the sync folder's root, which is the empty path. So join("", "a.txt")
// gives "a.txt" without a leading slash, and join("docs", "a.txt") gives "docs/a.txt".
std::string join(const std::string& parent_path, std::string_view name) {
  return parent_path.empty() ? std::string(name) : parent_path + "/" + std::string(name);
}

// The part after the last slash: "docs/a.txt" gives "a.txt", and a path without a slash is
// returned whole. A path ending in a slash would give an empty name.
std::string last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The counterpart of last_component: "docs/a.txt" gives "docs", and "a.txt" gives the empty path,
// which open_folder takes as the root itself. An absolute path directly below "/" also gives an
// empty string, which take_cached_copy turns back into "/".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A name of the service must be one entry of a folder.
void check_name(std::string_view name) {
  // Names are joined into paths and handed to folder operations, so this check has to come before
  // either. The creates and the move call it before they build the item's path.
  if (!os::is_valid_entry_name(name)) {
    throw FSPathError(FSErrorInfo{.msg = "Not a valid item name: %(path)s", .path = std::string(name)});
  }
}

// Unwraps the result of a shadow look-up. A missing id and an id of another side's kind are both
// treated as an item that does not exist. `is_parent` only picks the exception type, so that
// callers can tell a vanished parent from a vanished item.
LocalNativeID local_native_id(const std::optional<NativeID>& native_id, const ItemID& item_id, bool is_parent) {
  if (!native_id || !std::holds_alternative<LocalNativeID>(*native_id)) {
    const std::string message = fmt::format("specified item_id {} does not exist", item_id);
    if (is_parent) throw ParentItemDoesNotExist(message);
    throw ItemDoesNotExist(message);
  }
  return std::get<LocalNativeID>(*native_id);
}

// Precondition: the id must be of the local kind. The assertion comes before std::get, which would
// otherwise throw std::bad_variant_access without saying what was wrong.
LocalItemID local_item_id(const ItemID& item_id) {
  quarn_assert(std::holds_alternative<LocalItemID>(item_id), "The local side takes local item ids only");
  return std::get<LocalItemID>(item_id);
}

// A record holding the item id (and the given fields) for the event type.
template <typename Record>
std::shared_ptr<const SyncEventUpdatedFields> record_of(const ItemID& item_id, const ExplicitFieldValues& values = {}) {
  // The state inside the record carries the item id alone. What the operation changed travels in
  // `values`, so a caller that passes none, as the lock change does, reports no changed field.
  return std::make_shared<const Record>(LocalItemState(LocalItemStateFields{.item_id = local_item_id(item_id)}), values);
}

std::string optional_text(const std::optional<ItemID>& item_id) {
  return item_id ? fmt::format("{}", *item_id) : std::string("None");
}

// Goes through the same conversion as the full file information, so an id obtained here can be
// compared with the ids in the shadow and in item states.
LocalNativeID native_id_of(const os::FileStatus& status, const std::string& name) {
  return file_info_from_status(status, name, /*include_attributes=*/false).native_id;
}

}  // namespace

// ---- The download's owner ------------------------------------------------------------------------

// A download in its own temporary folder below the hidden temporary folder. Whatever happens, the
// folder goes away with this object, and the file with it unless it was moved into place.
class LocalFSSyncAPI::Download {
 public:
  // Takes over both the temporary folder and the verified handle on it. Members are destroyed in
  // reverse order of declaration, so `verified_` goes before the TempFolder it refers to; keep
  // that order when adding fields.
  Download(TempFolder folder, os::VerifiedFolder verified) : folder_(std::move(folder)), verified_(std::move(verified)) {}

  const os::VerifiedFolder& folder() const { return verified_; }
  std::string file_sys_path() const { return verified_.entry_sys_path(kDownloadFileName); }

  std::optional<std::int64_t> content_created_at;  // seconds
  std::optional<std::int64_t> content_updated_at;  // seconds
  // The digest of the bytes actually written, computed during the download. It stays empty until
  // the whole content has been written and the file closed.
  std::string sha1;
  // Runs from before the stream is started until the last byte is written or the download fails,
  // so it includes the time the service needs to begin its answer.
  Clock::duration download_time{};
  std::int64_t size = 0;
  bool is_package = false;

 private:
  TempFolder folder_;
  os::VerifiedFolder verified_;
};

namespace {

// Called after the new content is in place and the executor transaction has completed, so content
// that was downloaded but could not be placed is not counted here. Attempts are counted separately
// by record_download_attempt.
void record_download_success(const SyncContentStream& content_stream, std::string_view name,
                             std::string_view operation_name, const LocalFSSyncAPI::Download& download) {
  const std::int64_t size = content_stream.transferred_content_size();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Seconds between the content's modification time and now: content changed at 1000 and placed at
  // 1060 gives 60. It is 0 when the stream has no time, and can be negative when the local clock
  // runs behind the time in the stream.
  const std::int64_t latency = content_stream.content_updated_at() ? now - *content_stream.content_updated_at() : 0;
  record_app_metric(AppMetric{
      .metric_type = std::string(DashboardMetrics::DOWNLOAD_SUCCESS),
      .module = std::string(kMetricsModule),
      .extra_tags = {{"extension", get_file_extension(name)},
                     {"operation", std::string(operation_name)},
                     {"upload_to_download_latency", std::to_string(latency)},
                     {"size", std::to_string(size)},
                     {"is_package", download.is_package ? "True" : "False"},
                     {"download_time", fmt::format("{:.3f}", std::chrono::duration<double>(download.download_time).count())},
                     {"size_bucket", get_file_size_bucket(static_cast<std::uint64_t>(size))}}});
  record_app_metric(AppMetric{.metric_type = std::string(DashboardMetrics::DOWNLOAD_SUCCESS_BYTES),
                              .module = std::string(kMetricsModule),
                              .count = size});
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------------

LocalFSSyncAPI::LocalFSSyncAPI(std::string adapter_id, std::shared_ptr<const LogicalItemShadow> logical_item_shadow,
                               std::shared_ptr<const LocalOSFS> local_os_fs,
                               std::shared_ptr<ExecutorTransaction> executor_transaction)
    : LocalFSSyncAPI(std::move(adapter_id), std::move(logical_item_shadow), std::move(local_os_fs),
                     std::move(executor_transaction), Options{}) {}

// The parameters are moved into members first, so the later initialisers read `local_os_fs_`,
// `options_` and `root_sys_path_` and not the emptied parameters. Members are initialised in the
// order of their declaration in the class, so these three must stay declared before the helpers
// that use them. `this->adapter_id()` is spelled out because the moved-from parameter of the same
// name hides the method.
LocalFSSyncAPI::LocalFSSyncAPI(std::string adapter_id, std::shared_ptr<const LogicalItemShadow> logical_item_shadow,
                               std::shared_ptr<const LocalOSFS> local_os_fs,
                               std::shared_ptr<ExecutorTransaction> executor_transaction, Options options)
    : FSSyncAPI(std::move(adapter_id), std::move(executor_transaction)),
      shadow_(std::move(logical_item_shadow)),
      local_os_fs_(std::move(local_os_fs)),
      options_(std::move(options)),
      root_sys_path_(local_os_fs_->root_sys_path()),
      temp_folder_provider_(root_sys_path_, options_.temp_folder_hooks),
      native_state_builder_(*local_os_fs_, options_.syncability_rule),
      native_id_validator_(local_os_fs_->extended_api()),
      item_unlock_relocker_(*local_os_fs_),
      package_utils_(root_sys_path_, options_.temp_folder_hooks),
      content_stream_provider_(std::make_unique<LocalFSContentStreamProvider>(
          LocalFSContentStreamProvider::local_content_stream_factory(), shadow_side_lookups(shadow_),
          local_os_fs_, this->adapter_id(), adapter_name())) {}

LocalFSSyncAPI::~LocalFSSyncAPI() = default;

const std::optional<std::string>& LocalFSSyncAPI::temp_parent_folder_sys_path() const {
  return temp_folder_provider_.parent_folder_sys_path();
}

std::shared_ptr<SyncContentStream> LocalFSSyncAPI::get_content_stream(const ItemID& item_id,
                                                                      std::int64_t sync_event_seq_no) {
  return content_stream_provider_->get_content_stream(item_id, sync_event_seq_no);
}

// ---- Folders opened from the root --------------------------------------------------------------------

namespace {

// The folder at `path` below the root, reached without following links. A component that is not a
// real folder (a link, a file) counts as a missing item; an invalid component as an invalid name.
os::VerifiedFolder open_folder(const std::string& root_sys_path, const std::string& path) {
  // Only three error numbers are translated here. Others, such as ENOENT or EACCES, leave as the
  // original OSError for the caller to deal with; the public operations run inside
  // quarn_convert_os_errors for that purpose.
  try {
    return os::VerifiedFolder::open(root_sys_path, path);
  } catch (const os::OSError& error) {
    const std::string sys_path = os::join_path(root_sys_path, path);
    if (error.error_number() == EINVAL) throw FSPathError(FSErrorInfo{.path = sys_path});
    if (error.error_number() == ELOOP || error.error_number() == ENOTDIR) {
      throw FSResourceNotFoundError(
          FSErrorInfo{.msg = "%(path)s is not a folder of the sync folder", .path = sys_path, .opname = "open"});
    }
    throw;
  }
}

// The same, and the folder must be the one with the native id the engine knows.
os::VerifiedFolder open_known_folder(const std::string& root_sys_path, const std::string& path,
                                     const LocalNativeID& expected) {
  // The native id is read from the folder that was just opened, and that same object is returned.
  // Later operations through it therefore act on the folder that was compared, even if another
  // folder takes over its path afterwards. A folder that was replaced by another one of the same
  // name counts as missing.
  os::VerifiedFolder folder = open_folder(root_sys_path, path);
  if (native_id_of(folder.status(), folder.sys_path()) != expected) {
    QLOG_INFO("The folder {} is not the one the engine knows (native id {})", folder.sys_path(), expected);
    throw FSResourceNotFoundError(FSErrorInfo{.path = folder.sys_path(), .opname = "open"});
  }
  return folder;
}

// Whether the item's status is the version the engine knows: its native id, size and
// modification time (the file information's "st_mtime").
bool is_version(const os::FileStatus& status, const std::string& name, const LocalNativeID& native_id,
                std::optional<std::int64_t> size, std::optional<std::int64_t> content_updated_at) {
  // A size or time the engine does not know is not compared. With an expected size of 120 and no
  // time, a file with the right native id and 120 bytes passes whatever its modification time is.
  // The native id must match in either case.
  const FileInfo info = file_info_from_status(status, name, /*include_attributes=*/false);
  return info.native_id == native_id && (!size || info.size == *size) &&
         (!content_updated_at || info.modification_time == *content_updated_at);
}

// The shared way for a download, an edit and a file delete to stop because the content is not the
// expected one. The move does not use it: it returns a VERSION_MISMATCH result with details of its
// own.
[[noreturn]] void raise_version_mismatch(const std::string& sys_path, std::string_view opname) {
  throw FSResourceInvalidError(
      FSErrorInfo{.msg = "%(path)s changed since the last sync", .path = sys_path, .opname = std::string(opname)});
}

// Records both the number of attempts and their bytes. It is called for failed downloads too, with
// the bytes transferred up to the failure.
void record_download_attempt(std::int64_t size, const std::string& extension, bool is_package, double seconds) {
  record_app_metric(AppMetric{.metric_type = std::string(DashboardMetrics::DOWNLOAD_ATTEMPT),
                              .module = std::string(kMetricsModule),
                              .extra_tags = {{"extension", extension},
                                             {"size", std::to_string(size)},
                                             {"is_package", is_package ? "True" : "False"},
                                             {"download_time", fmt::format("{:.3f}", seconds)}}});
  record_app_metric(AppMetric{.metric_type = std::string(DashboardMetrics::DOWNLOAD_ATTEMPT_BYTES),
                              .module = std::string(kMetricsModule),
                              .count = size});
}

}  // namespace

// ---- Download into the temporary folder ------------------------------------------------------------

LocalFSSyncAPI::Download LocalFSSyncAPI::download(SyncContentStream& content_stream, std::string_view name) const {
  // Fetches the stream into a fresh temporary folder and returns it only when size and digest
  // agree with what the stream announced. Nothing in the visible part of the sync folder changes
  // here; placing the file is left to Placement. The clock starts before the stream does, so
  // waiting for the service counts as download time.
  const Clock::time_point start = Clock::now();
  content_stream.start();  // a failure here leaves as SyncContentStreamException
  // The announced values are asked for after start(). The temporary folder is also created after
  // it, so a stream that cannot start leaves no folder behind.
  const std::optional<std::string> expected_sha1 = content_stream.sha1();
  const std::optional<std::uint64_t> expected_size = content_stream.expected_content_length();
  const std::string extension = get_file_extension(name);
  const bool is_package = content_stream.is_package().value_or(false);

  TempFolder temp_folder = temp_folder_provider_.new_temp_folder();
  // The download's own folder, reached from the hidden temporary folder without links.
  os::VerifiedFolder verified =
      open_folder(temp_folder_provider_.parent_folder_sys_path().value(), last_component(temp_folder.sys_path()));
  // From here `result` owns the folder, so an exception in any later step removes the folder
  // together with a partly written file.
  Download result(std::move(temp_folder), std::move(verified));
  // The failure is held back so that the attempt metrics are recorded for failed downloads as
  // well; it is rethrown right after them.
  std::exception_ptr failure;
  try {
    os::File file = result.folder().create_file(kDownloadFileName);
    QLOG_DEBUG("Writing content_stream to temp file {}. Expected size: {}", file.name(),
               expected_size ? std::to_string(*expected_size) : std::string("None"));
    Sha1 sha1;
    std::int64_t written = 0;
    std::array<char, kDownloadBlockSize> block{};
    const std::string& free_space_path = *temp_folder_provider_.parent_folder_sys_path();
    // Compares the free space with what is still to come, not with the full size: with 100000
    // bytes expected and 16384 written, 83616 must be free. The first line also keeps the unsigned
    // subtraction from wrapping below zero. It runs before the first block and after each one,
    // since other programs may fill the disk during a long download. Without an announced size
    // there is nothing to compare and the download goes on.
    auto check_free_space = [&] {
      if (!expected_size || written >= static_cast<std::int64_t>(*expected_size)) return;
      const std::uint64_t remaining = *expected_size - static_cast<std::uint64_t>(written);
      if (has_free_space(free_space_path, remaining, options_.free_space)) return;
      QLOG_WARNING("Failing a download because of lack of disk space. remaining download: {}, free: {}", remaining,
                   options_.free_space(free_space_path));
      throw FSStorageSpaceError(FSErrorInfo{.path = file.name(), .opname = "download"});
    };
    check_free_space();
    while (true) {
      // A read without a value and a read of zero bytes both end the loop. Whether the content is
      // complete is decided afterwards by comparing the sizes.
      const std::size_t count = content_stream.read(block).value_or(0);
      if (count == 0) break;
      // More bytes than announced: another version than the one asked for, or a faulty answer. It
      // fails now, before a byte beyond the announced size reaches the disk.
      if (expected_size && static_cast<std::uint64_t>(written) + count > *expected_size) {
        QLOG_WARNING("the download of {} goes beyond its expected size of {}", file.name(), *expected_size);
        raise_version_mismatch(file.name(), "download");
      }
      file.write_all(block.data(), count);
      // Hashing the block that was just written gives the digest without reading the file a second
      // time.
      sha1.update(std::span<const char>(block.data(), count));
      written += static_cast<std::int64_t>(count);
      if (options_.after_download_block) options_.after_download_block(written);
      check_free_space();
    }
    // Closed inside the try block, so that an error raised by closing counts as a failed download,
    // and before the file is hashed into a result or moved anywhere.
    file.close();
    result.size = written;
    result.sha1 = sha1.hex_digest();
    // Content that is too long has already failed in the loop, so this catches the stream that
    // ended early: 15000 bytes received of 20000 expected is a mismatch, not a shorter file.
    if (expected_size && static_cast<std::uint64_t>(written) != *expected_size) {
      QLOG_WARNING("file size on disk ({}) doesn't match expected file size of {}", written, *expected_size);
      raise_version_mismatch(file.name(), "download");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  result.download_time = Clock::now() - start;
  // The stream's own count is used because `result.size` is set only after the loop has finished
  // and would still be 0 for a download that failed halfway.
  record_download_attempt(content_stream.transferred_content_size(), extension, is_package,
                          std::chrono::duration<double>(result.download_time).count());
  if (failure) std::rethrow_exception(failure);

  // A digest that differs is accepted only when the announced value is recognised as a pseudo
  // SHA-1 made from a sequence id, which cannot match any content. A stream without a digest also
  // compares unequal here, so that second test decides about it as well.
  if (expected_sha1 != result.sha1 && !QuarnNativeStateBuilder::is_pseudo_sha1_from_sequence_id(expected_sha1)) {
    QLOG_WARNING("sha1 expected: {}, actual: {}, file size: {}", expected_sha1.value_or("None"), result.sha1,
                 result.size);
    throw BadDigest(FSErrorInfo{.path = result.file_sys_path(), .opname = "download"});
  }
  result.content_created_at = content_stream.content_created_at();
  result.content_updated_at = content_stream.content_updated_at();
  result.is_package = is_package;
  // Runs after the digest check, because the announced SHA-1 belongs to the archive as it was
  // downloaded.
  if (is_package) {
    // Packages are folders on the Mac only: here the archive itself is placed, named like the package.
    const PackageUtils::Extraction extraction = package_utils_.handle_package_extraction(result.file_sys_path(), name);
    quarn_assert(!extraction.unpacked, "Packages are not unpacked on this platform");
  }
  return result;
}

// ---- Placing a download ------------------------------------------------------------------------------

namespace {

// What the engine believes is on disk, taken from the last-synced state. Size and time may be
// unknown, in which case is_version leaves them out of the comparison.
struct ExpectedVersion {
  LocalNativeID native_id;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> content_updated_at;
};

}  // namespace

// The steps that bring a finished download to its name. It holds references to the API's file
// system and test hook, so it must not outlive the call that builds it. Its methods run inside the
// native id validator's callback, with the parent folder already opened and compared.
struct LocalFSSyncAPI::Placement {
  const LocalOSFS& local_os_fs;
  const std::function<void()>& before_placement;

  // Readies the downloaded file for its place: indexable, with the service's times.
  void prepare(const Download& download) const {
    // Done while the file is still in the temporary folder, so that it appears under its final
    // name with its times already set.
    const std::string sys_path = download.file_sys_path();
    local_os_fs.enable_file_content_search(sys_path);
    // Both times are needed for the call; when either is missing, the file keeps the times of the
    // download. A failure to set them is only logged, since the content itself is right.
    if (download.content_created_at && download.content_updated_at) {
      try {
        local_os_fs.extended_api().set_timestamps(sys_path, *download.content_created_at, *download.content_updated_at);
      } catch (const std::exception& error) {
        QLOG_WARNING("Setting timestamps of {} failed - {}", sys_path, error.what());
      }
    }
  }

  // A create: the name must be free, and stays free until the rename, which never replaces.
  void place_new(const Download& download, const os::VerifiedFolder& parent, const std::string& name) const {
    prepare(download);
    // Gives an early and clear error for a name that is already taken. A file that appears between
    // this check and the rename is caught by move_here_no_replace, which is what keeps the user's
    // file from being overwritten.
    if (parent.entry_status(name)) {
      throw FSDestinationExistsError(FSErrorInfo{.path = parent.entry_sys_path(name), .opname = "create"});
    }
    QLOG_INFO("Moving temp file {} to final destination {}", download.file_sys_path(), parent.entry_sys_path(name));
    if (before_placement) before_placement();
    parent.move_here_no_replace(download.folder(), kDownloadFileName, name);
  }

  // An edit: the file at the name must still be the expected version just before the new content
  // goes in, and the file displaced by the swap must be it too; otherwise the user's file is put
  // back and the edit fails with VERSION_MISMATCH.
  void place_replacing(const Download& download, const os::VerifiedFolder& parent, const std::string& name,
                       const ExpectedVersion& expected) const {
    prepare(download);
    const std::string destination = parent.entry_sys_path(name);
    const std::optional<os::FileStatus> current = parent.entry_status(name);
    // A missing file is a mismatch too: an edit never recreates a file the user has deleted. At
    // this point nothing in the user's folder has been touched.
    if (!current || !is_version(*current, name, expected.native_id, expected.size, expected.content_updated_at)) {
      QLOG_WARNING("Local Edit failed. {} changed while its new content was downloaded", destination);
      raise_version_mismatch(destination, "edit");
    }
    // The new content keeps the permissions of the file it replaces.
    download.folder().set_permissions(kDownloadFileName, current->permissions & 07777);
    QLOG_INFO("Moving temp file {} to final destination {}", download.file_sys_path(), destination);
    if (before_placement) before_placement();
    // After a successful exchange the new content is at `name` and the former file lies in the
    // download's folder under kDownloadFileName. Nothing has been lost yet, so the former file can
    // still be examined.
    if (!parent.exchange_with(download.folder(), kDownloadFileName, name)) {
      // The file system cannot swap: replace after the check above.
      parent.move_here_replacing(download.folder(), kDownloadFileName, name);
      return;
    }
    // Between the first check and the swap a program may have saved the file. Example: size 50 was
    // expected and checked, then a save made it 51; the swap brings out the 51-byte file,
    // is_version refuses it, and it goes back to its name. Only a displaced file that is still the
    // expected version is removed.
    const std::optional<os::FileStatus> displaced = download.folder().entry_status(kDownloadFileName);
    if (displaced && is_version(*displaced, name, expected.native_id, expected.size, expected.content_updated_at)) {
      download.folder().remove_file(kDownloadFileName);
      return;
    }
    QLOG_WARNING("Local Edit failed. {} changed while its new content went into place; the user's file is put back",
                 destination);
    put_back(download, parent, name);
    raise_version_mismatch(destination, "edit");
  }

  // Swaps the user's file back to its name; should that fail, it goes beside it under a temporary
  // name rather than away with the temporary folder.
  static void put_back(const Download& download, const os::VerifiedFolder& parent, const std::string& name) {
    // When this is called the user's file lies in the download's folder, which is deleted with the
    // Download. A swap that is not supported returns false and a swap that fails throws; both lead
    // on to the rename below.
    try {
      if (parent.exchange_with(download.folder(), kDownloadFileName, name)) return;
    } catch (const std::exception& error) {
      QLOG_ERROR("Could not swap the user's file back to {}: {}", parent.entry_sys_path(name), error.what());
    }
    // The name still holds the new content at this point, so the user's file gets a temporary name
    // in the same folder, again without replacing anything.
    const std::string beside = get_temporary_name(name);
    try {
      parent.move_here_no_replace(download.folder(), kDownloadFileName, beside);
      QLOG_ERROR("The user's file of {} was kept as {}", parent.entry_sys_path(name), parent.entry_sys_path(beside));
    } catch (const std::exception& error) {
      QLOG_ERROR("Could not keep the user's file of {} beside it: {}", parent.entry_sys_path(name), error.what());
      throw;
    }
  }
};

// ---- Create ---

std::pair<LocalNativeID, std::string> LocalFSSyncAPI::parent_location(const ItemID& parent_item_id) const {
  // Looks up the native id first and the path second. The shadow reports an unknown path as
  // ItemDoesNotExist, which is turned into the parent form so that the caller does not take the
  // item itself for the missing one.
  const LocalNativeID native_id = local_native_id(shadow_->native_id_for_item_id(parent_item_id), parent_item_id, true);
  try {
    return {native_id, shadow_->get_path_for_item_id(parent_item_id)};
  } catch (const ItemDoesNotExist& error) {
    throw ParentItemDoesNotExist(error.what());
  }
}

namespace {

// The SHA-1 of the entry `name` of `folder` when it is a regular file with one name (else none),
// read through one descriptor.
std::optional<std::string> plain_file_sha1(const os::VerifiedFolder& folder, std::string_view name) {
  // The status is taken from the open descriptor, so it describes the very file that is read, even
  // if the name is given to another file meanwhile. A second hard link is refused because the
  // content could then still be changed through the other name. No digest compares unequal to the
  // expected SHA-1, so the caller falls back to a download.
  os::File file = folder.open_file_for_read(name);
  const os::FileStatus status = os::get_file_status(file.fd());
  if (!status.is_regular_file() || status.link_count != 1) return std::nullopt;
  Sha1 sha1;
  std::array<char, kDownloadBlockSize> block{};
  for (;;) {
    const std::size_t count = file.read(block.data(), block.size());
    if (count == 0) break;
    sha1.update(std::span<const char>(block.data(), count));
  }
  return sha1.hex_digest();
}

}  // namespace

// The previous generation's file, taken aside and checked before it stands in for a download.
// On the sync folder's volume it is renamed, never replacing, to a temporary name in its own
// folder (so that a crash at any point leaves it in the old folder) and hashed there, where no
// look-up hands it out again; unless it is placed, the destructor gives it its name back (or, when
// that name was taken meanwhile, leaves it beside under the temporary name). On another volume it
// is copied into a temporary folder of the sync folder's volume and the copy is hashed; the
// original is removed once the copy is placed, and stays otherwise.
class LocalFSSyncAPI::CachedCopy {
 public:
  // The form for a file renamed within its own folder. `copy_` stays empty, which tells the
  // destructor that there is a name to give back.
  CachedCopy(os::VerifiedFolder source, std::string source_name, std::string staged_name)
      : source_(std::move(source)), source_name_(std::move(source_name)), staged_name_(std::move(staged_name)) {}
  // The form for a copy on the sync folder's volume. The original keeps its name all along, so
  // dropping this object needs no restoring; the copy goes with `copy_folder_`.
  CachedCopy(os::VerifiedFolder source, std::string source_name, TempFolder copy_folder, os::VerifiedFolder copy)
      : source_(std::move(source)),
        source_name_(std::move(source_name)),
        staged_name_(kDownloadFileName),
        copy_folder_(std::move(copy_folder)),
        copy_(std::move(copy)) {}
  // Marks the source object as done. Without that its destructor would also try to rename the
  // staged file back, although the new object is now responsible for it.
  CachedCopy(CachedCopy&& other) noexcept
      : source_(std::move(other.source_)),
        source_name_(std::move(other.source_name_)),
        staged_name_(std::move(other.staged_name_)),
        copy_folder_(std::move(other.copy_folder_)),
        copy_(std::move(other.copy_)),
        done_(std::exchange(other.done_, true)) {}
  CachedCopy& operator=(CachedCopy&&) = delete;
  ~CachedCopy() {
    // Nothing to undo once the file is placed, nor for a copy, whose original was never renamed.
    // Errors are caught because an exception must not leave a destructor.
    if (done_ || copy_) return;
    try {
      source_.move_here_no_replace(source_, staged_name_, source_name_);
    } catch (const std::exception& error) {
      QLOG_WARNING("The cached file {} stays as {}: {}", source_.entry_sys_path(source_name_),
                   source_.entry_sys_path(staged_name_), error.what());
    }
  }

  // The folder and name of the checked file.
  const os::VerifiedFolder& folder() const { return copy_ ? *copy_ : source_; }
  const std::string& name() const { return staged_name_; }
  std::string source_sys_path() const { return source_.entry_sys_path(source_name_); }

  // The checked file is in place: nothing goes back, and a copy's original goes.
  void placed() {
    // Set before anything that may fail, so the destructor no longer looks for a staged file that
    // has moved away. Failing to remove a copy's original is only logged, because the item is
    // already in its place.
    done_ = true;
    if (!copy_) return;
    try {
      source_.remove_file(source_name_);
    } catch (const std::exception& error) {
      QLOG_WARNING("Could not remove the cached copy {} after copying it into place: {}", source_sys_path(),
                   error.what());
    }
  }

 private:
  os::VerifiedFolder source_;
  std::string source_name_;
  std::string staged_name_;
  std::optional<TempFolder> copy_folder_;
  std::optional<os::VerifiedFolder> copy_;
  // True once the file is placed or this object has been moved from; the destructor then does
  // nothing.
  bool done_ = false;
};

// Returns nothing when the content is not the expected one, and throws when the file cannot be
// taken at all. create_file treats both alike and downloads the content instead.
std::optional<LocalFSSyncAPI::CachedCopy> LocalFSSyncAPI::take_cached_copy(const std::string& cached_sys_path,
                                                                           const std::string& sha1) const {
  const std::string cached_folder = parent_of(cached_sys_path);
  os::VerifiedFolder source = os::VerifiedFolder::open(cached_folder.empty() ? "/" : cached_folder, "");
  const std::string source_name = last_component(cached_sys_path);
  std::optional<CachedCopy> taken;
  // A rename works only within one file system, so the device numbers of the cache folder and the
  // sync root decide between renaming and copying.
  if (source.status().device == os::VerifiedFolder::open(root_sys_path_, "").status().device) {
    const std::string staged_name = get_temporary_name(source_name);
    source.move_here_no_replace(source, source_name, staged_name);
    taken.emplace(std::move(source), source_name, staged_name);
  } else {
    TempFolder copy_folder = temp_folder_provider_.new_temp_folder();
    os::VerifiedFolder copy =
        open_folder(temp_folder_provider_.parent_folder_sys_path().value(), last_component(copy_folder.sys_path()));
    {
      os::File in = source.open_file_for_read(source_name);
      os::File out = copy.create_file(kDownloadFileName);
      os::copy_file_contents(in, out);
      out.close();
    }
    // The copy is closed by now, so the hash below reads the finished file. From here the
    // CachedCopy owns the folder, and removing the copy no longer depends on this function.
    taken.emplace(std::move(source), source_name, std::move(copy_folder), std::move(copy));
  }
  // Hashed only after it was renamed or copied. A hash made beforehand would say nothing about a
  // change made between the hash and the taking.
  const std::optional<std::string> actual = plain_file_sha1(taken->folder(), taken->name());
  if (actual != sha1) {
    QLOG_WARNING("The cached file {} no longer has the service's content (sha1 {}, expected {}); it is downloaded",
                 cached_sys_path, actual.value_or("none: not a plain file"), sha1);
    // Returning destroys `taken`, whose destructor gives a renamed file its old name back or drops
    // the copy.
    return std::nullopt;
  }
  return taken;
}

// The wrappers work from the inside out: failures of a file's content are handled first, then
// system errors are converted, and the outermost wrapper sees what is left. The order matters,
// since an outer wrapper gets only what the inner ones let through. Folders have no content and
// skip the innermost one.
FSAPIResult LocalFSSyncAPI::create_item(const CreateItemArguments& arguments) {
  return parse_item_access_exceptions("create_item", adapter_name(), [&] {
    return quarn_convert_os_errors("create_item", [&] {
      if (arguments.item_type == ItemType::FOLDER) return create_folder(arguments);
      return parse_package_download_exceptions(adapter_name(), [&] { return create_file(arguments); });
    });
  });
}

FSAPIResult LocalFSSyncAPI::create_folder(const CreateItemArguments& arguments) {
  check_name(arguments.name);
  const auto [parent_native_id, parent_path] = parent_location(arguments.parent_item_id);
  const std::string path = join(parent_path, arguments.name);
  // Decided before a change is announced, so this refusal leaves nothing to complete or cancel in
  // the executor transaction.
  if (package_utils_.is_legacy_package(arguments.name)) {
    return FSAPIResult(false, SyncFailureReason::LEGACY_PACKAGE_DOWNLOAD_DISABLED, nullptr, nullptr, std::nullopt,
                       adapter_name());
  }
  // The new item has no native id yet, so its change is announced under the parent's native id and
  // the name. completed_create uses the same key and supplies the state with the real id.
  const ExecutorItemKey key = item_key(NativeID(parent_native_id), arguments.name);
  const std::string parent_sys_path = local_os_fs_->path_to_sys_path(parent_path);
  return change_in_progress(key, [&] {
    // The first two arguments are empty because there is no item to validate yet; only the
    // parent's path and native id are given.
    const auto native_state = native_id_validator_.validate(
        std::nullopt, std::nullopt, parent_sys_path, parent_native_id, SyncEventType::CREATE, [&] {
          // Opened inside the callback, as late as possible, and compared with the known native
          // id, so the folder is not created in another one that took over the path.
          const os::VerifiedFolder parent = open_known_folder(root_sys_path_, parent_path, parent_native_id);
          parent.make_folder(arguments.name);
          // Metadata of the source item is not copied onto a new folder in this mode.
          return native_state_builder_.native_state(path, parent_native_id);
        });
    // Completed only after the folder exists and its state was read from disk. The state returned
    // here, which carries the item id, is what goes into the result.
    const std::shared_ptr<const ItemState> item_state = executor_transaction().completed_create(key, native_state);
    if (native_state->attributes().contains(FSItemAttribute::MAC_PACKAGE)) {
      record_app_metric(AppMetric{.metric_type = std::string(DashboardMetrics::MAC_PACKAGE_CREATION),
                                  .module = std::string(kMetricsModule),
                                  .extra_tags = {{"extension", get_file_extension(arguments.name)}}});
    }
    return successful_modification_result(std::make_shared<const LocalCreateUpdatedFields>(*item_state));
  });
}

// Obtains the content first, either from the previous generation's cache or by a download, and
// places it second. The lengthy part runs before change_in_progress, so the change is announced
// only for the short time it takes to put the file in place.
FSAPIResult LocalFSSyncAPI::create_file(const CreateItemArguments& arguments) {
  quarn_assert(arguments.checksum.has_value(), "A file is created with the SHA-1 the service reports");
  quarn_assert(arguments.content_stream != nullptr, "A file is created from a content stream");
  check_name(arguments.name);
  const auto [parent_native_id, parent_path] = parent_location(arguments.parent_item_id);
  const std::string path = join(parent_path, arguments.name);

  std::optional<LocalContentCache::CachedItem> cached;
  if (options_.content_cache) {
    cached = options_.content_cache->get_item_from_content_cache(path, *arguments.checksum, *arguments.content_stream);
    // A cache miss while the migration is still running is not final, so the create is postponed
    // instead of downloading content that may yet be found locally.
    if (!cached && options_.content_cache->is_migrating()) {
      return FSAPIResult(false, SyncFailureReason::POSTPONE_ON_MIGRATION, nullptr, nullptr, std::nullopt,
                         adapter_name());
    }
  }
  // Spares a download that could not be placed anyway. It does not reserve the name: the rename
  // further down refuses again if the name is taken in the meantime. The parent is also compared
  // with its known native id here.
  if (open_known_folder(root_sys_path_, parent_path, parent_native_id).entry_status(arguments.name)) {
    throw FSDestinationExistsError(FSErrorInfo{.path = local_os_fs_->path_to_sys_path(path), .opname = "create"});
  }

  // The old file is hashed again once it is taken where no one else hands it out: a file changed
  // since the cache checked it is downloaded instead.
  std::optional<CachedCopy> taken = [&]() -> std::optional<CachedCopy> {
    if (!cached) return std::nullopt;
    try {
      return take_cached_copy(cached->sys_path, *arguments.checksum);
    } catch (const std::exception& error) {
      QLOG_WARNING("Could not take the cached file {}: {}; it is downloaded", cached->sys_path, error.what());
      return std::nullopt;
    }
  }();
  // Keeps the two in step: from here `cached` is set exactly when the cached file is really used.
  // The tests below depend on it, as one chooses the download and the other takes over the cache's
  // modification time.
  if (!taken) cached.reset();
  std::optional<Download> downloaded;
  // Exactly one of `taken` and `downloaded` holds the content afterwards, which is why the
  // callback needs to test only one of them.
  if (!cached) downloaded.emplace(download(*arguments.content_stream, arguments.name));

  const ExecutorItemKey key = item_key(NativeID(parent_native_id), arguments.name);
  const std::string parent_sys_path = local_os_fs_->path_to_sys_path(parent_path);
  const Placement placement{*local_os_fs_, options_.before_placement};
  return change_in_progress(key, [&] {
    const auto native_state = native_id_validator_.validate(
        std::nullopt, std::nullopt, parent_sys_path, parent_native_id, SyncEventType::CREATE, [&] {
          QLOG_DEBUG("Creating file on local. path={}", path);
          const os::VerifiedFolder parent = open_known_folder(root_sys_path_, parent_path, parent_native_id);
          if (downloaded) {
            placement.place_new(*downloaded, parent, arguments.name);
          } else {
            // placed() must follow a successful move. If the move throws, for instance because the
            // name is taken, `taken` is still responsible for the file and returns it to its old
            // name.
            parent.move_here_no_replace(taken->folder(), taken->name(), arguments.name);
            taken->placed();
          }
          // Done after the file is at its name. A failure is only logged, because the content has
          // arrived and failing the create now would leave a file the engine does not know.
          if (arguments.is_locked) {
            try {
              local_os_fs_->set_item_mutability(parent, arguments.name, /*is_mutable=*/false);
            } catch (const std::exception& error) {
              QLOG_WARNING("Could not make {} read-only: {}", path, error.what());
            }
          }
          // Read from disk last, so that the native id, size and times are those of the file at
          // its final place.
          auto state = native_state_builder_.native_state(path, parent_native_id);
          // The cached file was not given the service's times as a download is, so the time
          // recorded in the cache goes into the state in place of the one read from disk.
          if (cached && cached->content_updated_at) {
            NativeStateChanges changes;
            changes.content_updated_at = *cached->content_updated_at;
            return std::static_pointer_cast<const LocalNativeState>(state->copy_with_changes(changes));
          }
          return state;
        });
    const std::shared_ptr<const ItemState> item_state = executor_transaction().completed_create(key, native_state);
    // Content taken from the cache was not downloaded and is left out of the download metrics.
    if (downloaded) record_download_success(*arguments.content_stream, arguments.name, "Create", *downloaded);
    return successful_modification_result(std::make_shared<const LocalCreateUpdatedFields>(*item_state));
  });
}

// ---- Edit -----------------------------------------------------------------------------------------------

FSAPIResult LocalFSSyncAPI::edit_item(const EditItemArguments& arguments) {
  return replace_content(arguments, arguments.is_locked, "Edit");
}

FSAPIResult LocalFSSyncAPI::sync_item_contents(const EditItemArguments& arguments) {
  // The same replacement as an edit, but the item is never treated as locked, and the metrics and
  // log lines name the operation "Download". Failures are still reported as those of "edit_item".
  return replace_content(arguments, /*is_locked=*/false, "Download");
}

// Checks the version three times: before the download, to spare it; just before the new content
// goes in; and, where the file system can swap, on the file that was displaced. The first check
// uses the state built here, the other two are made by Placement::place_replacing.
FSAPIResult LocalFSSyncAPI::replace_content(const EditItemArguments& arguments, bool is_locked,
                                            std::string_view operation_name) {
  return parse_item_access_exceptions("edit_item", adapter_name(), [&] {
    return quarn_convert_os_errors("edit_item", [&] {
      return parse_package_download_exceptions(adapter_name(), [&]() -> FSAPIResult {
        quarn_assert(arguments.old_item_state != nullptr, "An edit needs the item's last-synced state");
        quarn_assert(arguments.content_stream != nullptr, "An edit needs a content stream");
        const std::string path = shadow_->get_path_for_item_id(arguments.item_id);
        const LocalNativeID native_id =
            local_native_id(shadow_->native_id_for_item_id(arguments.item_id), arguments.item_id, false);
        const auto* old_state = dynamic_cast<const LocalItemState*>(arguments.old_item_state.get());
        quarn_assert(old_state != nullptr, "The local side's old item state is a LocalItemState");
        // The last-synced native id is preferred and the shadow's is the fallback. If the two
        // differ, the comparison for plain files below refuses the edit whenever a last-synced
        // time is known.
        const ExpectedVersion expected{.native_id = old_state->native_id().value_or(native_id),
                                       .size = old_state->size(),
                                       .content_updated_at = old_state->content_updated_at()};
        QLOG_INFO("{} item on local. item_id={}. path={}. old_item_state={}", operation_name, arguments.item_id, path,
                  arguments.old_item_state->to_string());

        const std::string parent_path = parent_of(path);
        const std::optional<ItemID> parent_id = shadow_->get_parent_id_for_item_id(arguments.item_id);
        if (!parent_id) throw ParentItemDoesNotExist(fmt::format("specified item_id {} has no parent", arguments.item_id));
        const LocalNativeID parent_native_id = local_native_id(shadow_->native_id_for_item_id(*parent_id), *parent_id, true);
        const auto current = native_state_builder_.native_state(path, parent_native_id);

        const bool is_package = native_id.native_item_type == NativeItemType::PACKAGE;
        // A package is compared by checksum alone. A plain file without a last-synced time passes
        // here and is left to the checks made at placement. Otherwise time, size and native id
        // must all agree: a file synced with 50 bytes at time 1000 and saved since with 51 bytes
        // fails before anything is downloaded.
        const bool same_version =
            is_package ? current->checksum() == old_state->checksum()
                       : !old_state->content_updated_at() ||
                             (current->content_updated_at() == old_state->content_updated_at() &&
                              current->size() == old_state->size() && old_state->native_id() == native_id &&
                              current->local_native_id() == native_id);
        if (!same_version) {
          QLOG_WARNING("Local {} failed. The file changed since the last sync. path={}. current={}. expected={}",
                       operation_name, path, current->to_string(), arguments.old_item_state->to_string());
          raise_version_mismatch(local_os_fs_->path_to_sys_path(path), "edit");
        }

        // Completed before the changes are announced, so neither key is held during the transfer.
        // The user can still save the file during that time, which is why the version is checked
        // again when the content is placed.
        const Download downloaded = download(*arguments.content_stream, arguments.name);
        const ExecutorItemKey item = item_key(NativeID(native_id));
        // The new content arrives as another file, which brings its own native id to the same
        // name. The edit is therefore announced both for the item's id and for its place in the
        // parent. At the end the item's change is completed with the new id, while the one for the
        // place is merely cancelled.
        const ExecutorItemKey location = item_key(NativeID(parent_native_id), last_component(path));
        const std::string sys_path = local_os_fs_->path_to_sys_path(path);
        const std::string parent_sys_path = local_os_fs_->path_to_sys_path(parent_path);
        const Placement placement{*local_os_fs_, options_.before_placement};
        return changes_in_progress({item, location}, [&]() -> FSAPIResult {
          const FileInfo info = native_id_validator_.validate(
              sys_path, native_id, parent_sys_path, parent_native_id, SyncEventType::EDIT, [&] {
                if (!(current->syncability() == ItemSyncability::SYNCABLE)) {
                  throw ItemDoesNotExist(fmt::format("{} is no longer syncable", path));
                }
                // Old and new path are the same, since an edit does not move the item. The
                // replacement runs inside the helper because a locked item may have to be made
                // writable first and locked again afterwards.
                item_unlock_relocker_.run(path, path, is_locked, SyncEventType::EDIT, [&] {
                  const os::VerifiedFolder parent = open_known_folder(root_sys_path_, parent_path, parent_native_id);
                  placement.place_replacing(downloaded, parent, last_component(path), expected);
                });
                QLOG_INFO("Wrote updated content.  item_id={}.  path={}.  new sha1={}", arguments.item_id, path,
                          downloaded.sha1);
                // Read after the placement, so that the size, time and native id reported below
                // belong to the new file and the next edit is compared with them.
                return local_os_fs_->extended_api().get_file_info_from_path(path);
              });
          NativeStateChanges changes;
          changes.content_updated_at = info.modification_time;
          changes.size = info.size;
          changes.native_id = NativeID(info.native_id);
          changes.checksum = std::nullopt;  // the local monitor computes a local file's checksum
          // Keyed by the old native id, under which the engine still knows the item; the new id is
          // part of `changes`.
          executor_transaction().completed_change(item, NativeID(native_id), changes);
          executor_transaction().cancel(location);
          record_download_success(*arguments.content_stream, arguments.name, operation_name, downloaded);
          return successful_modification_result(std::make_shared<const LocalEditUpdatedFields>(
              LocalItemState(LocalItemStateFields{.item_id = local_item_id(arguments.item_id)}),
              ExplicitFieldValues{{ItemStateField::CONTENT_UPDATED_AT, to_field_value(info.modification_time)},
                                  {ItemStateField::SIZE, to_field_value(info.size)},
                                  {ItemStateField::NATIVE_ID, FieldValue(info.native_id)},
                                  {ItemStateField::CHECKSUM, FieldSlot()}}));
        });
      });
    });
  });
}

// ---- Delete ---------------------------------------------------------------------------------------------

bool LocalFSSyncAPI::is_removable_file(const os::FileStatus& status, const std::string& name,
                                       const DeleteItemArguments& arguments) const {
  // Known system files (".DS_Store", "thumbs.db", "desktop.ini", "Icon\r"), judged by name alone.
  const SyncabilityValue by_name = syncability_of_local_item(name, ItemType::FILE, {});
  // Both conditions are needed: an item that is ignored for another reason may be the user's own
  // and goes on to the comparison with the synced state.
  if (by_name == ItemSyncability::IGNORABLE && by_name.reason() == std::string(ItemStatusReason::SYSTEM_ITEM)) {
    return true;
  }
  // A file the service held, still as it was last synced. The shadow follows the user's changes as
  // soon as the monitor sees them (before they are uploaded), so only the last-sync item store tells
  // what the service held.
  const FileInfo info = file_info_from_status(status, name, /*include_attributes=*/false);
  const std::optional<ItemID> item_id = shadow_->item_id_for_native_id(NativeID(info.native_id));
  const auto& held_items = arguments.items_to_delete_for_top_level_delete;
  // A file the shadow does not know is new and must stay. When the delete comes with a set of
  // items, a file outside that set stays as well; without a set this restriction does not apply.
  if (!item_id || (held_items && !held_items->contains(*item_id))) return false;
  if (!arguments.last_synced_item_state) return false;
  const std::shared_ptr<const ItemState> synced = arguments.last_synced_item_state(*item_id);
  const auto* local = dynamic_cast<const LocalItemState*>(synced.get());
  if (local == nullptr || local->is_deleted().value_or(false)) return false;
  // Stricter than is_version: the optional values are compared directly, so a last-synced state
  // without a size, time or native id never matches and the file is kept. In doubt a file stays.
  return local->native_id() == info.native_id && local->size() == info.size &&
         local->content_updated_at() == info.modification_time;
}

// Works depth first and returns whether the folder is now empty; removing the folder itself is
// left to the caller. It does not stop at the first item that must stay. Given an unchanged
// "a.txt" and an edited "b.txt", it removes the first, keeps the second and returns false, so all
// folders above "b.txt" remain too.
bool LocalFSSyncAPI::delete_folder_contents(const os::VerifiedFolder& folder, const std::string& path,
                                            const DeleteItemArguments& arguments) const {
  bool emptied = true;
  for (const std::string& name : folder.entry_names()) {
    const std::optional<os::FileStatus> status = folder.entry_status(name);
    if (!status) continue;  // gone meanwhile
    const std::string child_path = join(path, name);
    if (status->is_directory()) {
      if (delete_folder_contents(folder.open_folder(name), child_path, arguments)) {
        folder.remove_folder(name);
        continue;
      }
    } else if (is_removable_file(*status, name, arguments)) {
      folder.remove_file(name);
      continue;
    }
    // Reached both for a file that may not be removed and for a subfolder that could not be
    // emptied. Either one makes the result false for this folder and so for its parents.
    QLOG_WARNING("Local Delete (folder) failed. {} remains", child_path);
    emptied = false;
  }
  return emptied;
}

void LocalFSSyncAPI::remove_synced_file(const os::VerifiedFolder& parent, const std::string& name,
                                        const LocalNativeID& native_id, const LocalItemState* old_local,
                                        const std::string& sys_path) const {
  // A hook that runs just before the file is moved aside, where a test can act as a program saving
  // at that moment.
  if (options_.before_file_removal) options_.before_file_removal();
  // Checked where no save can reach it: a save by name after the move makes a new file under the
  // name, which stays; a save before it shows in the moved file, which goes back.
  const std::string aside = get_temporary_name(name);
  // The temporary name is in the same folder, so this is a plain rename that leaves content and
  // modification time as they were. From here a program saving under the old name cannot reach the
  // file about to be compared.
  parent.move_here_no_replace(parent, name, aside);
  const std::optional<os::FileStatus> status = parent.entry_status(aside);
  std::optional<std::int64_t> expected_time;
  std::optional<std::int64_t> expected_size;
  if (old_local) {
    expected_time = old_local->content_updated_at();
    expected_size = old_local->size();
  }
  std::string actual_time = "None";
  if (status && status->is_regular_file()) {
    const FileInfo info = file_info_from_status(*status, name, /*include_attributes=*/false);
    // Without a last-synced time the comparison with the optional is false, so such a file is
    // never removed; a missing size is merely left out. Example: 1000 expected and 1005 found
    // means the user saved the file, and it goes back to its name.
    if (info.native_id == native_id && info.modification_time == expected_time &&
        (!expected_size || info.size == *expected_size)) {
      parent.remove_file(aside);
      return;
    }
    actual_time = fmt::format("{}", info.modification_time);
  }
  QLOG_WARNING(
      "Local Delete (file) failed. Last write time mismatch.  actual_last_write_time={}.  expected_last_write_time={}",
      actual_time, expected_time ? std::to_string(*expected_time) : std::string("None"));
  try {
    parent.move_here_no_replace(parent, aside, name);
  } catch (const std::exception& error) {
    // The name was taken meanwhile (a new save): both files stay.
    QLOG_WARNING("The changed file {} stays as {}: {}", sys_path, parent.entry_sys_path(aside), error.what());
  }
  // Raised whether or not the file got its name back: the delete was not carried out in either
  // case.
  raise_version_mismatch(sys_path, "delete");
}

// Deletes a folder, a package or a plain file, each by its own rule. Folders lose only what
// is_removable_file allows, packages are left to PackageUtils, and plain files are compared in
// remove_synced_file. The transaction is completed only after the validated removal has returned.
FSAPIResult LocalFSSyncAPI::delete_item(const DeleteItemArguments& arguments) {
  return parse_item_access_exceptions("delete_item", adapter_name(), [&] {
    return quarn_convert_os_errors("delete_item", [&]() -> FSAPIResult {
      const std::shared_ptr<const ItemState> item_state = shadow_->get_item_state_for_item_id(arguments.item_id);
      const std::string path = shadow_->get_path_for_item_id(arguments.item_id);
      const LocalNativeID native_id =
          local_native_id(shadow_->native_id_for_item_id(arguments.item_id), arguments.item_id, false);
      const std::optional<ItemID> parent_id = shadow_->get_parent_id_for_item_id(arguments.item_id);
      if (!parent_id) throw ParentItemDoesNotExist(fmt::format("specified item_id {} has no parent", arguments.item_id));
      const LocalNativeID parent_native_id = local_native_id(shadow_->native_id_for_item_id(*parent_id), *parent_id, true);
      const std::string parent_path = parent_of(path);
      const std::string name = last_component(path);
      // The state handed in with the event describes what the service wanted deleted and takes
      // precedence. The shadow's state stands in when there is none.
      const std::shared_ptr<const ItemState>& old_state = arguments.old_item_state ? arguments.old_item_state : item_state;
      const auto* old_local = dynamic_cast<const LocalItemState*>(old_state.get());
      // The type falls back from the old state to the shadow's state and then to a file. The last
      // choice is the cautious one, as a file is removed only after its version was compared.
      const ItemType item_type = old_state->item_type().value_or(item_state->item_type().value_or(ItemType::FILE));
      const ExecutorItemKey key = item_key(NativeID(native_id));
      const std::string sys_path = local_os_fs_->path_to_sys_path(path);
      change_in_progress(key, [&] {
        native_id_validator_.validate(
            sys_path, native_id, local_os_fs_->path_to_sys_path(parent_path), parent_native_id, SyncEventType::DELETE,
            [&] {
              QLOG_INFO("Delete item on local.  path={}.  item_type={}.  old_item_state={}", path,
                        static_cast<int>(item_type), old_state->to_string());
              const os::VerifiedFolder parent = open_known_folder(root_sys_path_, parent_path, parent_native_id);
              if (item_type == ItemType::FOLDER) {
                bool emptied = false;
                try {
                  // Only the contents are removed by the helper; the folder itself goes here once
                  // it is empty. An exception on the way counts as not emptied, so the caller gets
                  // the one failure for a folder that remains. Files removed before that point
                  // stay removed.
                  emptied = delete_folder_contents(parent.open_folder(name), path, arguments);
                  if (emptied) parent.remove_folder(name);
                } catch (const std::exception& error) {
                  QLOG_WARNING(
                      "Local Delete (folder) failed. While deleting folder {} caught an exception while cleaning up "
                      "its contents. {}",
                      path, error.what());
                  emptied = false;
                }
                if (!emptied) {
                  QLOG_WARNING(
                      "Local Delete (folder) failed. Folder {} cannot be deleted because it contains Problem or "
                      "Unsynced files.",
                      path);
                  throw FSDirectoryNotEmptyError(FSErrorInfo{.path = sys_path, .opname = "delete"});
                }
              } else if (old_local && old_local->native_id() &&
                         old_local->native_id()->native_item_type == NativeItemType::PACKAGE) {
                // A package is a folder whose parts have no states of their own here, so it is
                // handed over whole together with the old state.
                item_unlock_relocker_.run(path, path, arguments.is_locked, SyncEventType::DELETE,
                                          [&] { package_utils_.delete_package(sys_path, *old_state); });
              } else {
                item_unlock_relocker_.run(path, path, arguments.is_locked, SyncEventType::DELETE,
                                          [&] { remove_synced_file(parent, name, native_id, old_local, sys_path); });
              }
            });
      });
      NativeStateChanges changes;
      changes.is_deleted = true;
      // Reached only when nothing above has thrown, so an item that stayed on disk is not recorded
      // as deleted.
      executor_transaction().completed_change(key, NativeID(native_id), changes);
      return successful_modification_result(record_of<LocalDeleteUpdatedFields>(
          arguments.item_id, {{ItemStateField::IS_DELETED, to_field_value(true)}}));
    });
  });
}

// ---- Move and rename ----------------------------------------------------------------------------------------

FSAPIResult LocalFSSyncAPI::move_item_on_side(const MoveItemArguments& arguments) {
  return parse_item_access_exceptions("move_item", adapter_name(), [&] {
    return quarn_convert_os_errors("move_item", [&]() -> FSAPIResult {
      // A move, a rename or both at once: each has its own field, and a field marked as not
      // changed leaves that half of the place as it is.
      const bool doing_move = !arguments.new_parent_id.is_not_changed();
      const bool doing_rename = !arguments.new_name.is_not_changed();
      const std::shared_ptr<const ItemState> item_state = shadow_->get_item_state_for_item_id(arguments.item_id);
      const std::string old_path = shadow_->get_path_for_item_id(arguments.item_id);
      const std::optional<ItemID> shadow_parent = shadow_->get_parent_id_for_item_id(arguments.item_id);
      const std::optional<std::string> shadow_name = item_state->name().optional();
      // Compares the place the service assumed with the one in the shadow before the disk is
      // touched. If the user has meanwhile moved the item elsewhere, the two differ and the user's
      // place is kept.
      const std::string_view mismatch = MoveVersionMismatchType::get_version_mismatch_type(
          doing_move, doing_rename, arguments.old_parent_id, arguments.old_name, shadow_parent, shadow_name);
      if (mismatch != MoveVersionMismatchType::NONE) {
        QLOG_WARNING(
            "Local Move failed. MOVE version mismatch. item_id: {}, current: parent_id {}, name {}, expected: "
            "parent_id {}, name {}",
            arguments.item_id, optional_text(shadow_parent), shadow_name.value_or("None"),
            optional_text(arguments.old_parent_id), arguments.old_name.value_or("None"));
        // Returned, not thrown, so that the details can tell which half of the place did not
        // match.
        return FSAPIResult(false, SyncFailureReason::VERSION_MISMATCH, nullptr, nullptr,
                           ErrorInfo(ErrorDetails{{"version_mismatch_type", std::string(mismatch)}}), adapter_name());
      }
      // The name on disk is used when only the parent changes, so a pure move keeps the spelling
      // the item has locally.
      const std::string target_name = doing_rename ? arguments.new_name.value() : last_component(old_path);
      check_name(target_name);
      if (!doing_move && !shadow_parent) {
        throw ParentItemDoesNotExist(fmt::format("specified item_id {} has no parent", arguments.item_id));
      }
      // Either the new parent or the present one. The check above has ruled out dereferencing an
      // empty `shadow_parent` in the second case.
      const ItemID target_parent = doing_move ? arguments.new_parent_id.value() : *shadow_parent;
      const auto [target_parent_native_id, target_parent_path] = parent_location(target_parent);
      const std::string new_path = join(target_parent_path, target_name);
      const LocalNativeID native_id =
          local_native_id(shadow_->native_id_for_item_id(arguments.item_id), arguments.item_id, false);
      const ExecutorItemKey key = item_key(NativeID(native_id));
      // Set only at the end of the callback, after the rename. It tells the code below whether
      // there is a change to complete or only an announcement to withdraw.
      bool moved = false;
      change_in_progress(key, [&] {
        native_id_validator_.validate(
            local_os_fs_->path_to_sys_path(old_path), native_id, local_os_fs_->path_to_sys_path(target_parent_path),
            target_parent_native_id, SyncEventType::MOVE, [&] {
              // Moving "docs/a.txt" to "docs/a.txt" needs no rename, but the item and its parent
              // have been validated by now. `moved` stays false, so the change is cancelled and a
              // no-op is returned.
              if (old_path == new_path) {
                QLOG_WARNING("move to same parent and name. item_id={}, path={}", arguments.item_id, old_path);
                return;
              }
              item_unlock_relocker_.run(old_path, new_path, arguments.is_locked, SyncEventType::MOVE, [&] {
                const os::VerifiedFolder source = open_folder(root_sys_path_, parent_of(old_path));
                // The target must be the very folder the engine means, so its native id is
                // compared. For the source it is the item itself whose path and native id were
                // given to the validator.
                const os::VerifiedFolder target =
                    open_known_folder(root_sys_path_, target_parent_path, target_parent_native_id);
                const std::string source_name = last_component(old_path);
                try {
                  target.move_here_no_replace(source, source_name, target_name);
                } catch (const os::OSError& error) {
                  const std::optional<os::FileStatus> at_target = target.entry_status(target_name);
                  const std::optional<os::FileStatus> at_source = source.entry_status(source_name);
                  // On a file system that ignores case, renaming "report.txt" to "Report.txt"
                  // finds the target name taken by the item itself. That is accepted only for
                  // EEXIST with both names present and of the same native id. Any other case,
                  // including another file at the target, passes the error on, so nothing is
                  // replaced.
                  if (error.error_number() != EEXIST || !at_target || !at_source ||
                      native_id_of(*at_target, target_name) != native_id_of(*at_source, source_name)) {
                    throw;
                  }
                  // The same item under another spelling of its name.
                  rename_same_item(source.entry_sys_path(source_name), target.entry_sys_path(target_name));
                }
              });
              moved = true;
            });
      });
      if (!moved) {
        // The change was announced but never made; cancelling keeps a later, real change of the
        // item from being taken for this one.
        executor_transaction().cancel(key);
        return no_op(arguments.item_id);
      }
      NativeStateChanges changes;
      // Only the halves that changed are recorded: a rename sets the name and leaves the parent as
      // it was, and a move does the opposite. The new parent is given by its native id, as this
      // describes the item on disk.
      if (doing_rename) changes.name = target_name;
      if (doing_move) changes.parent_native_id = NativeID(target_parent_native_id);
      executor_transaction().completed_change(key, NativeID(native_id), changes);
      return successful_modification_result(record_of<LocalMoveUpdatedFields>(
          arguments.item_id, {{ItemStateField::PARENT_ITEM_ID, to_field_slot(arguments.new_parent_id)},
                              {ItemStateField::NAME, to_field_slot(arguments.new_name)}}));
    });
  });
}

// ---- Lock change -------------------------------------------------------------------------------------------

FSAPIResult LocalFSSyncAPI::set_item_mutability(const ItemID& item_id, bool is_mutable) {
  return parse_item_access_exceptions("set_item_mutability", adapter_name(), [&] {
    return quarn_convert_os_errors("set_item_mutability", [&] {
      // Unlike the lock step of create_file, a failure here is the failure of the whole operation,
      // because the lock is all that was asked for.
      const std::string path = shadow_->get_path_for_item_id(item_id);
      const LocalNativeID native_id = local_native_id(shadow_->native_id_for_item_id(item_id), item_id, false);
      const std::string sys_path = local_os_fs_->path_to_sys_path(path);
      const ExecutorItemKey key = item_key(NativeID(native_id));
      change_in_progress(key, [&] {
        // The item's own path and native id are passed in the parent's place too, since a lock
        // change has no target folder to validate.
        native_id_validator_.validate(sys_path, native_id, sys_path, native_id, SyncEventType::LOCK_CHANGE, [&] {
          // Through the verified parent, so that a swapped folder cannot redirect the change.
          const os::VerifiedFolder parent = open_folder(root_sys_path_, parent_of(path));
          // A hook between opening the parent and changing the mode, where a test can swap folders
          // to see that the change still goes through the opened one.
          if (options_.before_mode_change) options_.before_mode_change();
          local_os_fs_->set_item_mutability(parent, last_component(path), is_mutable);
        });
      });
      // A lock change is no content change the monitor must learn about.
      executor_transaction().cancel(key);
      return successful_modification_result(record_of<LocalLockChangeUpdatedFields>(item_id));
    });
  });
}

}  // namespace quarn
