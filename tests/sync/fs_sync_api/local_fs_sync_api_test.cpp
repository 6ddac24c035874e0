/*
 * Runs LocalFSSyncAPI against a real directory tree in a temporary folder, with a real shadow,
 * state builder and transaction; the download stream and the old-content cache are fakes. A test
 * sets up disk and shadow through the fixture, calls a create, edit, delete, move or lock change,
 * and compares the result with the disk, the shadow, the temporary folder and the executor
 * activity. Items have to be on the disk before they are registered, and options take effect only
 * through make_api, which builds a new API over the same shadow and transaction. Races are made
 * repeatable by option callbacks that change the disk in the middle of an operation.
 */
#include "sync/fs_sync_api/local_fs_sync_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_utils/file_utils.h"
#include "support/api_test_support.h"
#include "support/configuration_fixture.h"
#include "support/local_fs_test_support.h"
#include "support/recording_app_metric_sink.h"
#include "support/scoped_environment_variable.h"
#include "support/temp_dir.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/executor_transaction.h"
#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/sync_content_stream.h"
#include "sync/core/sync_failure_reason.h"
#include "remote_logging/metrics_models.h"
#include "sync/fs_sync_api/shadow_monitor.h"
#include "util/app_metric_sink.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::file_contents;
using test_support::names_in;
using test_support::ScopedEnvironmentVariable;
using test_support::is_read_only;
using test_support::TempDir;
using R = SyncFailureReason;

constexpr const char* kLocal = "local_4";
// The two times differ, so a create that put the creation time where the update time belongs would
// fail the timestamp check.
constexpr std::int64_t kCloudCreatedAt = 1'600'000'000;
constexpr std::int64_t kCloudUpdatedAt = 1'700'000'000;

// A download as the cloud side hands it over: the content, the service's SHA-1 and size.
class FakeDownloadStream final : public SyncContentStream {
 public:
  // Content, digest and size are given separately so that a test can announce a wrong one: 16
  // bytes of content with a size of 17 make a download that ends one byte short. The callback
  // holds its own copies of content and digest, so the caller's strings need not outlive the
  // stream.
  FakeDownloadStream(std::string content, std::optional<std::string> sha1, std::optional<std::uint64_t> size)
      : SyncContentStream(
            QuarnItemID("77", ItemType::FILE),
            [content, sha1](const ItemID&) {
              StreamableObjectResult result;
              // Each call gets a new StringStream, so reading starts at the first byte even if the
              // callback runs more than once.
              result.stream = std::make_shared<test_support::StringStream>(content);
              result.seq_no = 9;
              result.adapter_id = "quarn_5";
              result.content_created_at = kCloudCreatedAt;
              result.content_updated_at = kCloudUpdatedAt;
              result.sha1 = sha1;
              return result;
            },
            9),
        size_(size) {}
  // Returns the announced size and not the length of the content, which is what lets a test make
  // the two disagree.
  std::optional<std::uint64_t> expected_content_length() override { return size_; }

 private:
  std::optional<std::uint64_t> size_;
};

// Digest and size both match the content, so a failure seen with this stream has its cause
// elsewhere: in the name, the disk, the free space or a race.
std::shared_ptr<FakeDownloadStream> download_of(const std::string& content) {
  return std::make_shared<FakeDownloadStream>(content, data_sha1(content), content.size());
}

using test_support::ShadowMonitor;

// Sets a file's modification time far back, so that any later write shows.
void age(const fs::path& path) {
  // 24 * 30 hours is 30 days. Without the gap, a write of the same length made right after the
  // setup could leave size and time looking like the synced version.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
}

// The fixture's members are built in the order of declaration and destroyed in reverse. The paths
// derive from the temporary folder declared before them, and the API and the transaction go before
// the monitor and the shadow they were built on. Keep that order when adding members.
class LocalFSSyncAPITest : public test_support::ConfigurationTest {
 protected:
  // The order of the steps matters: the sync folder has to exist before its native state is read
  // from the disk, the root has to be in the shadow before other items can name it as parent, and
  // the API comes last because it takes the shadow, file system and transaction made before it.
  LocalFSSyncAPITest() {
    set_adapter_names({{kLocal, "Local"}, {"quarn_5", "Quarn"}});
    fs::create_directories(root_path_);
    // The directory that TMPDIR already names by now, since the member initializers ran before
    // this body. It has to exist before make_api asks for the temporary folder.
    fs::create_directories(base_ / "tmp");
    fs_ = std::make_shared<LocalOSFS>(root_path_.string());
    shadow_ = std::make_shared<LogicalItemShadow>(std::make_unique<LocalNativeIDItemIDMapper>());
    builder_.emplace(*fs_);
    // The root is the empty relative path and has no parent. The parent chain of each item
    // registered later ends here.
    root_ = shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(builder_->native_state("", std::nullopt));
    monitor_.emplace(*shadow_);
    transaction_ = std::make_shared<ExecutorTransaction>(*monitor_, activity_);
    make_api({});
  }

  // Can be called again in the middle of a test to install hooks: items registered earlier stay
  // known because only the API object is replaced. The assertion sits in a void helper because a
  // fatal gtest assertion returns from its function, which a constructor does not allow.
  void make_api(LocalFSSyncAPI::Options options) {
    // Destroys the old API before the new one is constructed, so two of them never exist at once
    // over the same transaction.
    api_.reset();
    api_ = std::make_unique<LocalFSSyncAPI>(kLocal, shadow_, fs_, transaction_, std::move(options));
    ASSERT_TRUE(api_->temp_parent_folder_sys_path());
  }

  // Registers an item that is on the disk (its parent registered first) as synced.
  ItemID known(const std::string& path) {
    // For "docs/a.txt" the parent is "docs"; for "a.txt" it is the empty path, under which the
    // constructor registered the root. One rule thus serves both depths.
    const std::string parent = fs::path(path).parent_path().string();
    const NativeID parent_native_id = builder_->native_state(parent, std::nullopt)->native_id();
    const auto state = builder_->native_state(path, std::get<LocalNativeID>(parent_native_id));
    const ItemID item_id = shadow_->create_and_assign_id_for_native_state_in_logical_item_shadow(state);
    // Keeps the state as of now. Later edits change what the shadow returns, while remove() goes
    // on answering from this map.
    last_synced_[item_id] = shadow_->get_item_state_for_item_id(item_id);
    return item_id;
  }
  // Writes, ages, then registers, so the recorded state carries the old time. Ageing after the
  // registration would make the file look changed since the last sync.
  ItemID known_file(const std::string& path, const std::string& content) {
    root_dir_.write(path, content);
    age(root_path_ / path);
    return known(path);
  }
  ItemID known_folder(const std::string& path) {
    fs::create_directories(root_path_ / path);
    return known(path);
  }
  // Gives what the shadow holds at the time of the call. A test that needs an older version has to
  // save it before the change, as the tests for stale edits do.
  std::shared_ptr<const ItemState> synced_state(const ItemID& item_id) {
    return shadow_->get_item_state_for_item_id(item_id);
  }

  // Without a parent the file goes into the root. The default checksum is only a filler and no
  // digest; tests that offer an old file from the cache pass the real SHA-1 of the content.
  FSAPIResult create_file(const std::string& name, std::shared_ptr<SyncContentStream> stream,
                          std::optional<ItemID> parent = std::nullopt, bool is_locked = false,
                          std::string checksum = "given") {
    return api_->create_item(CreateItemArguments{.name = name,
                                                 .item_type = ItemType::FILE,
                                                 .parent_item_id = parent.value_or(root_),
                                                 .content_stream = std::move(stream),
                                                 .checksum = std::move(checksum),
                                                 .is_locked = is_locked});
  }
  // Without old_state the edit expects the version the shadow holds now, so a mismatch can only
  // come from the disk. Passing a saved state makes a request that is itself out of date.
  FSAPIResult edit(const ItemID& item_id, const std::string& content, bool is_locked = false,
                   std::shared_ptr<const ItemState> old_state = nullptr) {
    return api_->edit_item(EditItemArguments{.item_id = item_id,
                                             .old_item_state = old_state ? old_state : synced_state(item_id),
                                             .content_stream = download_of(content),
                                             .name = fs::path(shadow_->get_path_for_item_id(item_id)).filename(),
                                             .is_locked = is_locked});
  }
  // held names the items below the folder that the deletion covers. The callback gives the API the
  // synced state of an item by id, or null for one that was never registered through known().
  FSAPIResult remove(const ItemID& item_id, std::optional<std::set<ItemID>> held = std::nullopt) {
    return api_->delete_item(DeleteItemArguments{.item_id = item_id,
                                                 .old_item_state = synced_state(item_id),
                                                 .items_to_delete_for_top_level_delete = held,
                                                 .last_synced_item_state = [this](const ItemID& id) {
                                                   const auto found = last_synced_.find(id);
                                                   return found == last_synced_.end() ? nullptr : found->second;
                                                 }});
  }

  // Relies on the assertion in make_api that the optional holds a path. An entry left here after
  // an operation is a download or copy that was not cleaned up.
  std::vector<std::string> temp_folder_entries() const { return names_in(*api_->temp_parent_folder_sys_path()); }
  // Checked after failures as well as successes: an operation that returned early without ending
  // its change would still be listed.
  bool nothing_in_progress() const { return activity_.in_progress_items().empty(); }

  TempDir root_dir_base_;
  const fs::path base_ = root_dir_base_.path();
  const fs::path root_path_ = base_ / "Quarn Sync";
  // Puts temporary files below base_, beside the sync folder. Entries left there are then seen by
  // the tests, and the directory goes away with the fixture's own folder.
  ScopedEnvironmentVariable tmpdir_{"TMPDIR", (base_ / "tmp").string()};
  // Plays the part of the user: it writes straight to the disk and tells neither the API nor the
  // shadow. An existing file is truncated and written in place, so it keeps its inode. The
  // reference requires root_path_ to be declared earlier.
  struct RootWriter {
    const fs::path& root;
    void write(const std::string& path, const std::string& content) const {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path, std::ios::binary) << content;
    }
  } root_dir_{root_path_};
  std::shared_ptr<LocalOSFS> fs_;
  std::shared_ptr<LogicalItemShadow> shadow_;
  std::optional<LocalNativeStateBuilder> builder_;
  ItemID root_;
  // Optional because it needs the shadow, which only the constructor's body creates.
  std::optional<ShadowMonitor> monitor_;
  // Shared by every API that make_api builds, since they all use the one transaction. Checks on it
  // therefore cover the whole test and not just the latest API.
  ExecutorActivity activity_{kLocal};
  std::shared_ptr<ExecutorTransaction> transaction_;
  std::unique_ptr<LocalFSSyncAPI> api_;
  // What the last-sync item store would hold: the items registered as synced, as they were then.
  std::map<ItemID, std::shared_ptr<const ItemState>> last_synced_;
};

// ---- Create --------------------------------------------------------------------------------------

TEST_F(LocalFSSyncAPITest, ADownloadedFileGoesIntoPlaceWithTheServicesTimesAndIsKnownToTheShadow) {
  const ItemID docs = known_folder("docs");
  const FSAPIResult result = create_file("report.txt", download_of("quarterly figures"), docs);
  ASSERT_TRUE(result.succeeded()) << result.to_string();
  EXPECT_EQ(file_contents(root_path_ / "docs/report.txt"), "quarterly figures");
  EXPECT_EQ(fs_->extended_api().get_file_timestamps("docs/report.txt").second, kCloudUpdatedAt);
  // Reads the native id from the disk and looks the item up by it, so that disk, shadow and
  // returned field are all shown to agree on the same file.
  const FileInfo info = fs_->extended_api().get_file_info_from_path("docs/report.txt");
  const ItemID created = *shadow_->item_id_for_native_id(NativeID(info.native_id));
  EXPECT_EQ(shadow_->get_path_for_item_id(created), "docs/report.txt");
  EXPECT_EQ(result.target_item_updated_fields()->get(ItemStateField::NATIVE_ID), FieldSlot(FieldValue(info.native_id)));
  EXPECT_TRUE(temp_folder_entries().empty());
  EXPECT_TRUE(nothing_in_progress());
  EXPECT_FALSE(is_read_only(root_path_ / "docs/report.txt"));

  ASSERT_TRUE(create_file("locked.txt", download_of("theirs"), docs, /*is_locked=*/true).succeeded());
  EXPECT_TRUE(is_read_only(root_path_ / "docs/locked.txt"));
}

TEST_F(LocalFSSyncAPITest, AFailedCreateWritesNothingAndLeavesTheTemporaryFolderEmpty) {
  // The shadow is not told of this file, so the name conflict can only be found on the disk.
  root_dir_.write("taken.txt", "the user's own");
  const std::string content = "sixteen bytes!!!";
  struct Case {
    std::string label;
    std::string name;
    std::shared_ptr<FakeDownloadStream> stream;
    std::string reason;
    // 1 << 40 bytes is 1 TiB. With this default the other cases do not depend on how full the test
    // machine's disk is.
    std::uint64_t free_bytes = 1ULL << 40;
  };
  // The content is 16 bytes long. The short case announces 17; the space case offers the required
  // minimum plus 15, one byte less than the minimum plus the file. The name with a NUL is built
  // with an explicit length of 3, because a plain literal would end at the NUL and become the
  // valid name "a".
  const std::vector<Case> cases = {
      {"the path exists", "taken.txt", download_of(content), std::string(R::ITEM_NAME_IN_USE)},
      {"one byte short", "short.txt",
       std::make_shared<FakeDownloadStream>(content, data_sha1(content), content.size() + 1),
       std::string(R::VERSION_MISMATCH)},
      {"a wrong SHA-1", "bad.txt", std::make_shared<FakeDownloadStream>(content, data_sha1("other"), content.size()),
       std::string(R::BAD_DIGEST)},
      {"too little free space", "big.txt", download_of(content), std::string(R::QUOTA_EXCEEDED),
       MIN_ACCEPTABLE_FREE_DISK_SPACE + content.size() - 1},
      {"the name ..", "..", download_of(content), std::string(R::ITEM_NAME_NOT_VALID)},
      {"the name .", ".", download_of(content), std::string(R::ITEM_NAME_NOT_VALID)},
      {"an empty name", "", download_of(content), std::string(R::ITEM_NAME_NOT_VALID)},
      {"a name with a slash", "a/b", download_of(content), std::string(R::ITEM_NAME_NOT_VALID)},
      {"a name with a NUL", std::string("a\0b", 3), download_of(content), std::string(R::ITEM_NAME_NOT_VALID)},
  };
  // Taken before the first create, because a name such as ".." would resolve to this folder.
  // Comparing it afterwards shows a write that left the sync folder.
  const std::vector<std::string> outside_before = names_in(base_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LocalFSSyncAPI::Options options;
    const std::uint64_t free_bytes = c.free_bytes;
    options.free_space = [free_bytes](const fs::path&) { return free_bytes; };
    make_api(std::move(options));
    const FSAPIResult result = create_file(c.name, c.stream);
    EXPECT_EQ(result.failure_reason(), c.reason) << result.to_string();
    // The local adapter is named as the source even when it was the downloaded content that did
    // not match.
    EXPECT_EQ(result.failure_source_fs_name(), "Local");
    EXPECT_EQ(names_in(root_path_), std::vector<std::string>{"taken.txt"});
    EXPECT_EQ(file_contents(root_path_ / "taken.txt"), "the user's own");
    EXPECT_EQ(names_in(base_), outside_before);
    EXPECT_TRUE(temp_folder_entries().empty());
    EXPECT_TRUE(nothing_in_progress());
  }
  // A taken name is refused before anything is downloaded.
  auto stream = download_of(content);
  // The result is dropped on purpose; what counts is that the stream was left unopened.
  create_file("taken.txt", stream);
  EXPECT_FALSE(stream->is_started());
}

TEST_F(LocalFSSyncAPITest, APseudoSha1FromASequenceIdTakesAnyContent) {
  // The digest is built from the number 812 and not from the content, so a comparison with the
  // real SHA-1 would fail. The size, 26 bytes, is correct, which leaves the digest as the only
  // thing that has to be let through.
  auto stream = std::make_shared<FakeDownloadStream>(
      "no digest from the service", QuarnNativeStateBuilder::build_pseudo_sha1_from_sequence_id(812), 26);
  ASSERT_TRUE(create_file("notes.txt", stream).succeeded());
  EXPECT_EQ(file_contents(root_path_ / "notes.txt"), "no digest from the service");
}

TEST_F(LocalFSSyncAPITest, AFileTheUserCreatesAtThePathDuringTheDownloadIsKeptAndTheCreateFails) {
  LocalFSSyncAPI::Options options;
  // The name is free when the create starts, so a check made only before the download would miss
  // this file.
  options.after_download_block = [this](std::int64_t) { root_dir_.write("race.txt", "typed by the user"); };
  make_api(std::move(options));
  const FSAPIResult result = create_file("race.txt", download_of(std::string(40'000, 'c')));
  EXPECT_EQ(result.failure_reason(), R::ITEM_NAME_IN_USE);
  EXPECT_EQ(file_contents(root_path_ / "race.txt"), "typed by the user");
  EXPECT_TRUE(temp_folder_entries().empty());
  EXPECT_TRUE(nothing_in_progress());
}

TEST_F(LocalFSSyncAPITest, AFileTheUserCreatesJustBeforeThePlacementIsNeverReplaced) {
  LocalFSSyncAPI::Options options;
  // Runs later than the hook after a download block, when the content is ready to be put in place.
  // An earlier look at the path is out of date by now, so the placement step itself has to refuse
  // to replace a file.
  options.before_placement = [this] { root_dir_.write("late.txt", "just saved"); };
  make_api(std::move(options));
  EXPECT_EQ(create_file("late.txt", download_of("from the service")).failure_reason(), R::ITEM_NAME_IN_USE);
  EXPECT_EQ(file_contents(root_path_ / "late.txt"), "just saved");
  EXPECT_TRUE(temp_folder_entries().empty());
}

TEST_F(LocalFSSyncAPITest, AFolderSwappedForALinkCannotRedirectAWriteOutOfTheSyncFolder) {
  const ItemID docs = known_folder("docs");
  fs::create_directories(base_ / "elsewhere");
  // The folder is empty, so a plain remove is enough. The link then takes over the name under
  // which the shadow knows docs, and a lookup that follows links would still find a directory
  // there.
  fs::remove(root_path_ / "docs");
  fs::create_directory_symlink(base_ / "elsewhere", root_path_ / "docs");
  // Files and folders are both tried, since a file arrives by download and placement and a folder
  // is simply made. The empty folder outside is the proof that neither followed the link.
  EXPECT_EQ(create_file("report.txt", download_of("x"), docs).failure_reason(), R::ITEM_NOT_FOUND);
  EXPECT_EQ(api_->create_item(CreateItemArguments{.name = "sub", .item_type = ItemType::FOLDER, .parent_item_id = docs})
                .failure_reason(),
            R::ITEM_NOT_FOUND);
  EXPECT_TRUE(names_in(base_ / "elsewhere").empty());
  EXPECT_TRUE(temp_folder_entries().empty());
  EXPECT_TRUE(nothing_in_progress());
}

TEST_F(LocalFSSyncAPITest, AFolderIsMadeOnceAndAnUnknownParentIsReported) {
  const auto folder = [&](const std::string& name, const ItemID& parent) {
    return api_->create_item(CreateItemArguments{.name = name, .item_type = ItemType::FOLDER, .parent_item_id = parent});
  };
  ASSERT_TRUE(folder("photos", root_).succeeded());
  EXPECT_TRUE(fs::is_directory(root_path_ / "photos"));
  EXPECT_EQ(folder("photos", root_).failure_reason(), R::ITEM_NAME_IN_USE);
  // No item with the id 999 has been registered, so the parent is unknown to the shadow and counts
  // as deleted.
  EXPECT_EQ(folder("x", LocalItemID{999}).failure_reason(), R::PARENT_ITEM_DELETED);
  EXPECT_EQ(folder("..", root_).failure_reason(), R::ITEM_NAME_NOT_VALID);
  EXPECT_TRUE(nothing_in_progress());
}

// The previous generation's files, by relative path.
class FakeContentCache final : public LocalContentCache {
 public:
  // Looks the path up and returns the entry without comparing the checksum or opening the file. A
  // test can therefore hand the API an old file whose content no longer fits.
  std::optional<CachedItem> get_item_from_content_cache(const std::string& path, const std::string&,
                                                        SyncContentStream&) override {
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
  bool is_migrating() const override { return migrating; }

  std::map<std::string, CachedItem> files;
  // Independent of the stored files, so a test can leave a path out while the migration still
  // runs, or end the migration without touching the entries.
  bool migrating = true;
};

TEST_F(LocalFSSyncAPITest, WhileTheMigrationRunsACreateTakesTheOldFileOrWaits) {
  // The test keeps its own pointer to the cache the API uses, so entries added and the flag
  // cleared later take effect without another make_api.
  auto cache = std::make_shared<FakeContentCache>();
  fs::create_directories(base_ / "Old Folder");
  const std::string old_content = "from the old folder";
  std::ofstream(base_ / "Old Folder/kept.txt") << old_content;
  // This time differs from the one the download stream reports, so finding it in the result shows
  // that it came from the cache entry.
  cache->files["kept.txt"] = {.sys_path = (base_ / "Old Folder/kept.txt").string(), .content_updated_at = 123456789};
  std::ofstream(base_ / "Old Folder/elsewhere.txt") << "found by name";
  // The old file's name differs from the name to create, and the entry has no time. Both have to
  // be handled without a download.
  cache->files["moved.txt"] = {.sys_path = (base_ / "Old Folder/elsewhere.txt").string(), .content_updated_at = {}};
  LocalFSSyncAPI::Options options;
  options.content_cache = cache;
  make_api(std::move(options));

  auto stream = download_of(old_content);
  // Passes the real digest of the old content in place of the filler, so the old file can be
  // matched against it.
  const FSAPIResult result = create_file("kept.txt", stream, std::nullopt, false, data_sha1(old_content));
  ASSERT_TRUE(result.succeeded()) << result.to_string();
  EXPECT_FALSE(stream->is_started());
  EXPECT_EQ(file_contents(root_path_ / "kept.txt"), old_content);
  // kept.txt has left the old folder, so it was moved and not copied. The file for the next step
  // is still there.
  EXPECT_TRUE(names_in(base_ / "Old Folder") == std::vector<std::string>{"elsewhere.txt"});
  EXPECT_EQ(result.target_item_updated_fields()->get(ItemStateField::CONTENT_UPDATED_AT),
            FieldSlot(FieldValue(std::int64_t{123456789})));

  // Found by name, without a time: the file keeps its own.
  const auto old_time = fs::last_write_time(base_ / "Old Folder/elsewhere.txt");
  auto by_name = download_of("found by name");
  ASSERT_TRUE(create_file("moved.txt", by_name, std::nullopt, false, data_sha1("found by name")).succeeded());
  EXPECT_FALSE(by_name->is_started());
  EXPECT_EQ(fs::last_write_time(root_path_ / "moved.txt"), old_time);

  // Runs only where the helper finds a second volume. A rename cannot cross volumes, so this is
  // the one part of the test that reaches the copy. The process id in the file name keeps parallel
  // test runs apart.
  if (const auto other_volume = test_support::other_volume_than(root_path_)) {
    // An old folder on another volume: the file is copied, whole, and the old one removed.
    const fs::path old_file = fs::path(*other_volume) / ("quarn-old-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(old_file) << "copied across";
    cache->files["across.txt"] = {.sys_path = old_file.string(), .content_updated_at = 5};
    auto across_stream = download_of("copied across");
    const FSAPIResult across = create_file("across.txt", across_stream, std::nullopt, false, data_sha1("copied across"));
    EXPECT_TRUE(across.succeeded()) << across.to_string();
    EXPECT_FALSE(across_stream->is_started());
    EXPECT_EQ(file_contents(root_path_ / "across.txt"), "copied across");
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_TRUE(temp_folder_entries().empty());
  }

  // A path the cache does not have is put off while the migration runs, even though the stream
  // could deliver it. The same request succeeds once the flag is cleared.
  EXPECT_EQ(create_file("not cached.txt", download_of("x")).failure_reason(), R::POSTPONE_ON_MIGRATION);
  cache->migrating = false;
  EXPECT_TRUE(create_file("not cached.txt", download_of("x")).succeeded());
  EXPECT_TRUE(nothing_in_progress());
}

// The cache checked an old file, which is not what it was when the create takes it: the service's
// content is downloaded and the old file stays as it is, under its own name.
TEST_F(LocalFSSyncAPITest, AnOldFileThatNoLongerHasTheServicesContentIsDownloadedAndKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& old_file)> change;
  };
  const std::string service_content = "from the service";
  // Each change is made after the cache entry exists. The first makes the file longer, the second
  // cuts it to the 4 bytes "from", and the third leaves the bytes alone but adds a second hard
  // link. The last shows that matching content is not enough for the old file to be taken. The
  // extra link lies outside the old folder, so it does not disturb the final listing.
  const std::vector<Case> cases = {
      {"edited.txt", [](const fs::path& old_file) { std::ofstream(old_file, std::ios::app) << " and the user's edit"; }},
      {"truncated.txt", [](const fs::path& old_file) { fs::resize_file(old_file, 4); }},
      {"linked.txt", [this](const fs::path& old_file) { fs::create_hard_link(old_file, base_ / "a second name"); }},
  };
  auto cache = std::make_shared<FakeContentCache>();
  fs::create_directories(base_ / "Old Folder");
  LocalFSSyncAPI::Options options;
  options.content_cache = cache;
  make_api(std::move(options));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path old_file = base_ / "Old Folder" / c.name;
    std::ofstream(old_file) << service_content;
    cache->files[c.name] = {.sys_path = old_file.string(), .content_updated_at = 1};
    c.change(old_file);
    // Read after the change and before the create, so the later comparison shows that the create
    // left the old file as the user had it.
    const std::string changed = file_contents(old_file);

    auto stream = download_of(service_content);
    const FSAPIResult result = create_file(c.name, stream, std::nullopt, false, data_sha1(service_content));
    ASSERT_TRUE(result.succeeded()) << result.to_string();
    EXPECT_TRUE(stream->is_started());
    EXPECT_EQ(file_contents(root_path_ / c.name), service_content);
    // The cache entry carries the time 1. Seeing it in the result would mean that the old file's
    // entry was used although the content was downloaded.
    EXPECT_NE(result.target_item_updated_fields()->get(ItemStateField::CONTENT_UPDATED_AT),
              FieldSlot(FieldValue(std::int64_t{1})));
    EXPECT_EQ(file_contents(old_file), changed);
  }
  // Nothing was left aside under another name.
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(c.name);
  // The cases are listed as edited, truncated, linked, while the directory listing is compared in
  // sorted order: edited, linked, truncated.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(base_ / "Old Folder"), expected);
  EXPECT_TRUE(temp_folder_entries().empty());
  EXPECT_TRUE(nothing_in_progress());
}

TEST_F(LocalFSSyncAPITest, CreatesOnSeveralExecutorThreadsAtOnceEachGetTheirOwnTemporaryFolder) {
  constexpr int kThreads = 4;
  // Sized before the threads start. Each thread assigns only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<FSAPIResult> results(kThreads, FSAPIResult(false));
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all creates before
    // the results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it. Each file is filled
      // with its own letter, for example 50,000 times 'c' for index 2, so content mixed up between
      // threads would show.
      threads.emplace_back([&, i] {
        results[i] = create_file("file " + std::to_string(i), download_of(std::string(50'000, 'a' + i)));
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i].succeeded()) << results[i].to_string();
    EXPECT_EQ(file_contents(root_path_ / ("file " + std::to_string(i))), std::string(50'000, 'a' + i));
  }
  EXPECT_TRUE(temp_folder_entries().empty());
  EXPECT_TRUE(nothing_in_progress());
}

TEST_F(LocalFSSyncAPITest, EveryDownloadRecordsItsAttemptAndASuccessfulOneItsSuccess) {
  auto sink = std::make_shared<test_support::RecordingAppMetricSink>();
  set_app_metric_sink(sink);
  ASSERT_TRUE(create_file("song.mp3", download_of("la la la")).succeeded());
  // The announced length of 1 is right and only the digest is wrong, so the bytes arrive in full
  // before the failure. That is why an attempt is expected here but no success.
  EXPECT_EQ(create_file("bad.mp3", std::make_shared<FakeDownloadStream>("x", data_sha1("y"), 1)).failure_reason(),
            R::BAD_DIGEST);
  // Takes the sink out again before the checks, so that later tests do not record into it.
  set_app_metric_sink(nullptr);
  std::vector<std::string> recorded;
  for (const AppMetric& metric : sink->metrics()) {
    EXPECT_EQ(metric.module, "local_fs_sync_api");
    recorded.push_back(metric.metric_type);
    if (metric.metric_type == DashboardMetrics::DOWNLOAD_SUCCESS) {
      EXPECT_EQ(metric.extra_tags.at("operation"), "Create");
      EXPECT_EQ(metric.extra_tags.at("extension"), "mp3");
      // "la la la" is 8 bytes long; the tags carry the size as text and the extension without its
      // dot.
      EXPECT_EQ(metric.extra_tags.at("size"), "8");
    }
  }
  // The order counts: the good download gives attempt, attempt bytes, success and success bytes,
  // the bad one only the first two.
  EXPECT_EQ(recorded, (std::vector<std::string>{"DOWNLOAD_ACTUAL", "DOWNLOAD_ACTUAL_BYTE", "DOWNLOAD_SUCCESS",
                                                "DOWNLOAD_SUCCESS_BYTE", "DOWNLOAD_ACTUAL", "DOWNLOAD_ACTUAL_BYTE"}));
}

TEST_F(LocalFSSyncAPITest, AContentTransferWithoutLockHandlingReplacesTheContent) {
  const ItemID item = known_file("notes.txt", "old");
  // Calls the content transfer directly and not through edit_item. "old" and "new" are both three
  // bytes long, so the size alone would not show whether the content was replaced.
  const FSAPIResult result = api_->sync_item_contents(EditItemArguments{
      .item_id = item, .old_item_state = synced_state(item), .content_stream = download_of("new"), .name = "notes.txt"});
  ASSERT_TRUE(result.succeeded()) << result.to_string();
  EXPECT_EQ(file_contents(root_path_ / "notes.txt"), "new");
}

// ---- Edit ----------------------------------------------------------------------------------------

TEST_F(LocalFSSyncAPITest, AnEditReplacesTheContentAndGivesTheFileANewNativeId) {
  const ItemID item = known_file("plan.txt", "first draft");
  // A newly written file does not normally have the execute bit, so finding it after the edit
  // shows that the permissions were carried over to the replacement.
  fs::permissions(root_path_ / "plan.txt", fs::perms::owner_exec, fs::perm_options::add);
  // Has to be read before the edit, after which the shadow maps the item to the new file's id.
  const LocalNativeID old_id = std::get<LocalNativeID>(*shadow_->native_id_for_item_id(item));
  // The call returns the finished keys and empties the list. Calling it here drops what was there
  // before, so the next call reports the edit alone.
  activity_.clear_completed_and_canceled_items();
  const FSAPIResult result = edit(item, "the final plan");
  ASSERT_TRUE(result.succeeded()) << result.to_string();
  // The item's change is completed, the one of its location canceled.
  EXPECT_EQ(activity_.clear_completed_and_canceled_items(),
            (std::vector<ExecutorItemKey>{item_key(NativeID(old_id)),
                                          item_key(*shadow_->native_id_for_item_id(root_), "plan.txt")}));
  EXPECT_EQ(file_contents(root_path_ / "plan.txt"), "the final plan");
  const FileInfo info = fs_->extended_api().get_file_info_from_path("plan.txt");
  EXPECT_NE(info.native_id, old_id);
  EXPECT_EQ(result.target_item_updated_fields()->get(ItemStateField::NATIVE_ID), FieldSlot(FieldValue(info.native_id)));
  // "the final plan" is 14 bytes long.
  EXPECT_EQ(result.target_item_updated_fields()->get(ItemStateField::SIZE), FieldSlot(FieldValue(std::int64_t{14})));
  // The shadow follows the item to its new native id; the file keeps its permissions.
  EXPECT_EQ(shadow_->item_id_for_native_id(NativeID(info.native_id)), item);
  EXPECT_TRUE((fs::status(root_path_ / "plan.txt").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(temp_folder_entries().empty());
  EXPECT_TRUE(nothing_in_progress());
}

TEST_F(LocalFSSyncAPITest, AnEditOfAFileChangedSinceTheLastSyncLeavesItUntouched) {
  const ItemID item = known_file("plan.txt", "first draft");
  const auto last_synced = synced_state(item);
  // The shadow is not told of this write, so it still agrees with the state the request expects.
  // Only a look at the file on the disk reveals the change.
  root_dir_.write("plan.txt", "the user's second draft");
  auto stream = download_of("from the service");
  const FSAPIResult result = api_->edit_item(EditItemArguments{
      .item_id = item, .old_item_state = last_synced, .content_stream = stream, .name = "plan.txt"});
  EXPECT_EQ(result.failure_reason(), R::VERSION_MISMATCH);
  EXPECT_FALSE(stream->is_started());
  EXPECT_EQ(file_contents(root_path_ / "plan.txt"), "the user's second draft");
  EXPECT_TRUE(nothing_in_progress());
}

TEST_F(LocalFSSyncAPITest, AUsersSaveDuringAnEditIsKeptAndTheEditFails) {
  struct Case {
    std::string label;
    // Installs the given save in one of the options, so the same loop body can run it at different
    // points of an edit.
    std::function<void(LocalFSSyncAPI::Options&, std::function<void()>)> hook;
  };
  const std::vector<Case> cases = {
      {"the user writes while the new content is downloaded",
       [](LocalFSSyncAPI::Options& o, std::function<void()> save) {
         o.after_download_block = [save](std::int64_t) { save(); };
       }},
      {"the user writes after the last check, just before the swap",
       [](LocalFSSyncAPI::Options& o, std::function<void()> save) { o.before_placement = save; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ItemID item = known_file(c.label + ".txt", "synced text");
    const fs::path path = root_path_ / (c.label + ".txt");
    LocalFSSyncAPI::Options options;
    // In place, as an editor that writes into the open file does: same inode, same size.
    c.hook(options, [path] { std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "SYNCED"; });
    make_api(std::move(options));
    const FSAPIResult result = edit(item, std::string(40'000, 'n'), /*is_locked=*/false);
    EXPECT_EQ(result.failure_reason(), R::VERSION_MISMATCH) << result.to_string();
    EXPECT_EQ(file_contents(path), "SYNCED text");
    EXPECT_TRUE(temp_folder_entries().empty());
    EXPECT_TRUE(nothing_in_progress());
  }
}

TEST_F(LocalFSSyncAPITest, ALockedFileStaysReadOnlyAfterAnEditAndAfterAFailedEdit) {
  const ItemID item = known_file("theirs.txt", "locked by another user");
  fs_->set_item_mutability("theirs.txt", false);
  // Saved before the first edit so that it can be used again below as a version that is out of
  // date.
  const auto last_synced = synced_state(item);
  ASSERT_TRUE(edit(item, "their next version", /*is_locked=*/true, last_synced).succeeded());
  EXPECT_TRUE(is_read_only(root_path_ / "theirs.txt"));
  EXPECT_EQ(file_contents(root_path_ / "theirs.txt"), "their next version");

  // The shadow now knows the new version; this edit still expects the old one.
  EXPECT_EQ(edit(item, "stale", /*is_locked=*/true, last_synced).failure_reason(), R::VERSION_MISMATCH);
  EXPECT_TRUE(is_read_only(root_path_ / "theirs.txt"));

  LocalFSSyncAPI::Options options;
  // The user's program writes into the file after the last check (the lock keeps only the client out).
  options.before_placement = [this] {
    // The file is read-only at this point, so the hook lifts the lock for its own write and sets
    // it again. The 5 bytes "THEIR" replace "their" and leave the length as it was.
    fs_->set_item_mutability("theirs.txt", true);
    std::fstream(root_path_ / "theirs.txt", std::ios::in | std::ios::out | std::ios::binary) << "THEIR";
    fs_->set_item_mutability("theirs.txt", false);
  };
  make_api(std::move(options));
  // Expects the version the first edit produced, which the shadow now holds, so the hook's write
  // is the only cause of the mismatch.
  EXPECT_EQ(edit(item, "raced", /*is_locked=*/true).failure_reason(), R::VERSION_MISMATCH);
  EXPECT_TRUE(is_read_only(root_path_ / "theirs.txt"));
  EXPECT_EQ(file_contents(root_path_ / "theirs.txt"), "THEIR next version");
}

// ---- Delete --------------------------------------------------------------------------------------

TEST_F(LocalFSSyncAPITest, AFileIsDeletedOnlyWhenItIsStillTheSyncedVersion) {
  const ItemID kept = known_file("changed.txt", "v1");
  const auto last_synced = synced_state(kept);
  root_dir_.write("changed.txt", "v2 by the user");
  EXPECT_EQ(api_->delete_item(DeleteItemArguments{.item_id = kept, .old_item_state = last_synced}).failure_reason(),
            R::VERSION_MISMATCH);
  EXPECT_EQ(file_contents(root_path_ / "changed.txt"), "v2 by the user");

  const ItemID gone = known_file("gone.txt", "v1");
  fs_->set_item_mutability("gone.txt", false);
  // The file is read-only on the disk and the request says it is locked. The lock must not stop a
  // delete whose version still matches.
  const FSAPIResult result = api_->delete_item(
      DeleteItemArguments{.item_id = gone, .old_item_state = synced_state(gone), .is_locked = true});
  ASSERT_TRUE(result.succeeded()) << result.to_string();
  EXPECT_FALSE(fs::exists(root_path_ / "gone.txt"));
  EXPECT_TRUE(nothing_in_progress());
}

TEST_F(LocalFSSyncAPITest, ASaveThatRacesAFilesDeleteIsKept) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> save;
  };
  // The first save keeps the inode and the length: "synced" becomes "SAVEDd". The second puts a
  // different inode at the path. A check of the file's identity alone would miss the first, and a
  // check of an already opened file would miss the second.
  const std::vector<Case> cases = {
      {"written into the open file",
       [](const fs::path& path) { std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "SAVED"; }},
      {"saved beside and renamed over it",
       [](const fs::path& path) {
         std::ofstream(path.string() + ".new", std::ios::binary) << "SAVED by the editor";
         fs::rename(path.string() + ".new", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = c.label + ".txt";
    const ItemID item = known_file(name, "synced");
    const fs::path path = root_path_ / name;
    const std::string before = file_contents(path);
    LocalFSSyncAPI::Options options;
    // Captures the loop's locals by reference although the API lives on into the next round. This
    // holds because the hook runs only inside the delete_item call below, and the next round
    // replaces the API before it is used again.
    options.before_file_removal = [&] { c.save(path); };
    make_api(std::move(options));
    const FSAPIResult result =
        api_->delete_item(DeleteItemArguments{.item_id = item, .old_item_state = synced_state(item)});
    EXPECT_EQ(result.failure_reason(), R::VERSION_MISMATCH) << result.to_string();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_NE(file_contents(path), before);
    // Both saves begin with the same five letters, so one check fits "SAVEDd" and "SAVED by the
    // editor".
    EXPECT_EQ(file_contents(path).substr(0, 5), "SAVED");
    EXPECT_TRUE(nothing_in_progress());
  }
  // No file is left aside under a private name.
  for (const std::string& entry : names_in(root_path_)) EXPECT_EQ(entry.find("-quarnsync-tmp-"), std::string::npos) << entry;
}

TEST_F(LocalFSSyncAPITest, AFolderRemovedOnTheServiceKeepsEveryFileTheServiceNeverHeld) {
  struct Case {
    std::string label;
    std::vector<std::string> unsynced_files;  // written, never known to the shadow
    // True when the whole folder is expected to go; otherwise the delete has to report that the
    // folder is not empty.
    bool removed;
  };
  // In the first case the extra files are unknown to the shadow too, yet they do not hold the
  // folder back. Each of the other cases adds a single unsynced file, so that file alone is the
  // reason the folder stays.
  const std::vector<Case> cases = {
      {"only synced files, empty folders and known system files", {".DS_Store", "sub/thumbs.db", "desktop.ini"}, true},
      {"an ignorable file the user keeps", {"notes.tmp"}, false},
      {"a hidden file", {"sub/.env"}, false},
      {"a problem file", {"mail.pst"}, false},
      {"a file never synced", {"new photo.jpg"}, false},
  };
  // Every case's tree is known before anything is deleted (a freed inode may come back).
  struct Tree {
    std::string folder;
    ItemID album, sub, photo;
  };
  std::vector<Tree> trees;
  for (const Case& c : cases) {
    // The reference is good only until the next emplace_back, so it is not used past this round.
    // The size already counts the new entry, which makes the first folder "album1".
    Tree& tree = trees.emplace_back();
    tree.folder = "album" + std::to_string(trees.size());
    tree.album = known_folder(tree.folder);
    // Also creates sub, which has to be on the disk before it is registered below. The folder
    // empty is never registered, and the first case expects it to go all the same.
    fs::create_directories(root_path_ / tree.folder / "sub/empty");
    tree.sub = known(tree.folder + "/sub");
    tree.photo = known_file(tree.folder + "/sub/photo.jpg", "pixels");
    for (const std::string& file : c.unsynced_files) root_dir_.write(tree.folder + "/" + file, "the user's");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Tree& tree = trees[i];
    SCOPED_TRACE(c.label);
    // The set holds only the synced items below the album. The unsynced files and the folder empty
    // are left out, so the API has to come across them on the disk.
    const FSAPIResult result = remove(tree.album, std::set<ItemID>{tree.sub, tree.photo});
    if (c.removed) {
      EXPECT_TRUE(result.succeeded()) << result.to_string();
      EXPECT_FALSE(fs::exists(root_path_ / tree.folder));
    } else {
      EXPECT_EQ(result.failure_reason(), R::FOLDER_NOT_EMPTY);
      for (const std::string& file : c.unsynced_files) {
        EXPECT_EQ(file_contents(root_path_ / tree.folder / file), "the user's");
      }
      // What the service held goes.
      EXPECT_FALSE(fs::exists(root_path_ / tree.folder / "sub/photo.jpg"));
    }
    EXPECT_TRUE(nothing_in_progress());
  }
}

TEST_F(LocalFSSyncAPITest, AFolderKeepsASyncedFileTheUserChangedSince) {
  const ItemID album = known_folder("album");
  const ItemID photo = known_file("album/photo.jpg", "pixels");
  // The photo is in the set to delete, but its last synced state, which remove() hands over, no
  // longer fits the disk. The changed file then counts as content that keeps the folder.
  root_dir_.write("album/photo.jpg", "retouched pixels");
  EXPECT_EQ(remove(album, std::set<ItemID>{photo}).failure_reason(), R::FOLDER_NOT_EMPTY);
  EXPECT_EQ(file_contents(root_path_ / "album/photo.jpg"), "retouched pixels");
}

// ---- Move ----------------------------------------------------------------------------------------

TEST_F(LocalFSSyncAPITest, MovesAndRenamesNeverReplaceAnItem) {
  const ItemID docs = known_folder("docs");
  const ItemID item = known_file("a.txt", "a");
  // Written without being registered, so the shadow sees the target name as free and the conflict
  // exists only on the disk.
  root_dir_.write("docs/b.txt", "the user's b");

  FSAPIResult result = api_->move_item(
      MoveItemArguments{.item_id = item, .new_parent_id = docs, .old_parent_id = root_, .new_name = "b.txt", .old_name = "a.txt"});
  EXPECT_EQ(result.failure_reason(), R::ITEM_NAME_IN_USE);
  EXPECT_EQ(file_contents(root_path_ / "docs/b.txt"), "the user's b");
  EXPECT_EQ(file_contents(root_path_ / "a.txt"), "a");

  // A rename in place leaves both parent ids out; only the names are given.
  result = api_->move_item(MoveItemArguments{.item_id = item, .new_name = "..", .old_name = "a.txt"});
  EXPECT_EQ(result.failure_reason(), R::ITEM_NAME_NOT_VALID);

  // Still names a.txt in the root as the source. Its success also shows that the two refused moves
  // left the shadow unchanged.
  result = api_->move_item(
      MoveItemArguments{.item_id = item, .new_parent_id = docs, .old_parent_id = root_, .new_name = "c.txt", .old_name = "a.txt"});
  ASSERT_TRUE(result.succeeded()) << result.to_string();
  EXPECT_EQ(file_contents(root_path_ / "docs/c.txt"), "a");
  EXPECT_EQ(shadow_->get_path_for_item_id(item), "docs/c.txt");
  EXPECT_TRUE(nothing_in_progress());

  // The shadow's name is no longer the one the request expects.
  result = api_->move_item(MoveItemArguments{.item_id = item, .new_name = "d.txt", .old_name = "a.txt"});
  EXPECT_EQ(result.failure_reason(), R::VERSION_MISMATCH);
}

TEST_F(LocalFSSyncAPITest, ALockedFileStaysReadOnlyWhereverAMoveLeavesIt) {
  const ItemID item = known_file("theirs.txt", "locked");
  fs_->set_item_mutability("theirs.txt", false);
  root_dir_.write("taken.txt", "the user's");
  // The refused move comes first: the source has to keep its lock, and the file that was in the
  // way must not be given one.
  EXPECT_EQ(api_->move_item(MoveItemArguments{.item_id = item, .new_name = "taken.txt", .old_name = "theirs.txt", .is_locked = true})
                .failure_reason(),
            R::ITEM_NAME_IN_USE);
  EXPECT_TRUE(is_read_only(root_path_ / "theirs.txt"));
  EXPECT_FALSE(is_read_only(root_path_ / "taken.txt"));

  ASSERT_TRUE(api_->move_item(MoveItemArguments{.item_id = item, .new_name = "moved.txt", .old_name = "theirs.txt", .is_locked = true})
                  .succeeded());
  EXPECT_TRUE(is_read_only(root_path_ / "moved.txt"));
}

// ---- Lock change ---------------------------------------------------------------------------------

TEST_F(LocalFSSyncAPITest, ALockChangeSetsAndClearsTheReadOnlyLockWithoutAPendingChange) {
  const ItemID item = known_file("a.txt", "a");
  // The argument says whether the item may be changed, so false sets the lock and true clears it.
  ASSERT_TRUE(api_->set_item_mutability(item, false).succeeded());
  EXPECT_TRUE(is_read_only(root_path_ / "a.txt"));
  ASSERT_TRUE(api_->set_item_mutability(item, true).succeeded());
  EXPECT_FALSE(is_read_only(root_path_ / "a.txt"));
  EXPECT_TRUE(nothing_in_progress());
  // An id unknown to the shadow counts as a deleted item here, whereas a create below it reports a
  // deleted parent.
  EXPECT_EQ(api_->set_item_mutability(LocalItemID{999}, true).failure_reason(), R::ITEM_DELETED);
}

// The item's folder swapped for a link to a folder outside, between the check of the folder and
// the change of the mode: the change still reaches the synced file, never the file outside.
TEST_F(LocalFSSyncAPITest, AFolderSwappedForALinkDuringALockChangeCannotRedirectIt) {
  known_folder("docs");
  const ItemID item = known_file("docs/a.txt", "a");
  fs::create_directories(base_ / "elsewhere");
  // Has the same name as the synced file, so that the path docs/a.txt leads to an existing file
  // once docs is a link.
  std::ofstream(base_ / "elsewhere" / "a.txt") << "someone else's";
  LocalFSSyncAPI::Options options;
  // After the swap the synced file is found at docs-moved/a.txt, while its old path leads to the
  // file outside. Only a change tied to the file or folder already opened, and not to the path,
  // reaches the right one.
  options.before_mode_change = [this] {
    fs::rename(root_path_ / "docs", root_path_ / "docs-moved");
    fs::create_directory_symlink(base_ / "elsewhere", root_path_ / "docs");
  };
  make_api(std::move(options));
  // The result is not checked: what matters is which of the two files became read-only.
  api_->set_item_mutability(item, false);
  EXPECT_FALSE(is_read_only(base_ / "elsewhere" / "a.txt")) << "the lock went through the link";
  EXPECT_TRUE(is_read_only(root_path_ / "docs-moved" / "a.txt"));
}

}  // namespace
}  // namespace quarn
