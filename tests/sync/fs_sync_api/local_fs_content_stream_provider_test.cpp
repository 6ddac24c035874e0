/*
 * Tests the upload streams that LocalFSContentStreamProvider makes for local files. A stream is
 * obtained by item id but finds and opens its file only at start, where it takes a copy, so later
 * writes to the file don't reach the upload. The fixture keeps a real folder and a fake shadow in
 * step: the shadow maps the item to a path and native id, and start fails when the disk no longer
 * matches. Reads publish progress notifications, which a recorder collects.
 */
#include "sync/fs_sync_api/local_fs_content_stream_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_utils/file_utils.h"
#include "support/notification_recorder.h"
#include "support/scoped_environment_variable.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"
#include "sync/core/file_transfer_progress_notification.h"
#include "sync/core/result_test_support.h"

namespace quarn {
namespace {

using test_support::FakeSideMonitor;
using test_support::NotificationRecorder;
using test_support::ScopedEnvironmentVariable;
using test_support::SmallTmpfs;
using test_support::TempDir;

constexpr std::int64_t kSeqNo = 41;
const ItemID kItem = LocalItemID{5};

// The member order matters: fs_ is opened on root_'s path, and provider_ is built from shadow_ and
// fs_, so it has to come last.
class LocalFSContentStreamProviderTest : public ::testing::Test {
 protected:
  LocalFSContentStreamProviderTest()
      : fs_(std::make_shared<LocalOSFS>(root_.path().string())),
        shadow_(std::make_shared<FakeSideMonitor>()),
        provider_(LocalFSContentStreamProvider::local_content_stream_factory(), shadow_, fs_, "local_2", "Local") {}

  // A file at `path` that the shadow knows as kItem, written `age` ago (by default long enough to
  // have been left alone since).
  void add_file(const std::string& path, const std::string& content,
                std::chrono::seconds age = std::chrono::hours(1)) {
    root_.write(path, content);
    // Writing sets the modification time to now, so the age can only be applied after the write. A
    // negative age gives a time in the future.
    std::filesystem::last_write_time(root_ / path, std::filesystem::file_time_type::clock::now() - age);
    // The native id is taken from the file as it is now. If another file later takes the path, the
    // shadow still holds the id of this one.
    shadow_->set_item(kItem, path, NativeID(fs_->extended_api().get_file_info_from_path(path).native_id));
  }

  // The chunk size is the most one read can return, so it also sets the sizes seen in the progress
  // notifications. The loop ends on a read of zero bytes or one without a value.
  static std::string read_all(SyncContentStream& stream, std::size_t chunk = 1000) {
    std::string out;
    std::vector<char> buffer(chunk);
    while (std::size_t n = stream.read(buffer).value_or(0)) out.append(buffer.data(), n);
    return out;
  }

  // The failure reason of the exception the stream's start raises; empty when it starts.
  static std::string start_failure(SyncContentStream& stream) {
    try {
      stream.start();
    } catch (const SyncContentStreamException& e) {
      EXPECT_EQ(e.fs_api_result()->failure_source_fs_name(), "Local");
      return std::string(e.fs_api_result()->failure_reason());
    }
    return {};
  }

  TempDir root_;
  std::shared_ptr<LocalOSFS> fs_;
  std::shared_ptr<FakeSideMonitor> shadow_;
  LocalFSContentStreamProvider provider_;
};

TEST_F(LocalFSContentStreamProviderTest, AFileRewrittenAfterTheStartStillUploadsTheSnapshot) {
  add_file("docs/report.txt", "the first version");
  // Taken before the rewrite below, so the later comparison shows that the stream reports the
  // times of the version it copied.
  const auto [created_at, updated_at] = fs_->extended_api().get_file_timestamps("docs/report.txt");
  auto stream = provider_.get_content_stream(kItem, kSeqNo);
  EXPECT_FALSE(stream->fs_adapter_id());  // nothing opened before the start

  stream->start();
  root_.write("docs/report.txt", "a second, longer version written in place");

  EXPECT_EQ(stream->path(), "docs/report.txt");
  EXPECT_EQ(stream->fs_adapter_id(), "local_2");
  EXPECT_EQ(stream->content_created_at(), created_at);
  EXPECT_EQ(stream->content_updated_at(), updated_at);
  EXPECT_EQ(stream->is_package(), false);
  EXPECT_EQ(stream->sha1(), data_sha1("the first version"));
  EXPECT_EQ(stream->expected_content_length(), std::string("the first version").size());
  // The 17 bytes arrive as four reads of 4 and one of 1. The hash and length were asked for first,
  // so neither may use up the content.
  EXPECT_EQ(read_all(*stream, 4), "the first version");
  stream->close();
}

TEST_F(LocalFSContentStreamProviderTest, ReadingTheStreamReportsEachChunkButHashingItDoesNot) {
  add_file("a.bin", std::string(2500, 'x'));
  NotificationRecorder<FileTransferProgressNotification> recorder;
  auto stream = provider_.get_content_stream(kItem, kSeqNo);
  stream->start();
  // Hashing goes through all 2500 bytes, yet the read below still gets the first 1250, so the
  // position must be back at the start afterwards.
  EXPECT_EQ(pyfile_sha1(*stream), data_sha1(std::string(2500, 'x')));
  EXPECT_EQ(recorder.count(), 0u);

  std::vector<char> half(1250);
  ASSERT_EQ(stream->read(half), 1250u);
  // Measuring the length halfway keeps the position.
  EXPECT_EQ(stream->expected_content_length(), 2500u);
  EXPECT_EQ(read_all(*stream), std::string(1250, 'x'));

  std::vector<std::int64_t> sizes;
  for (const auto& n : recorder.received()) {
    EXPECT_EQ(n.fs_adapter_id(), "local_2");
    EXPECT_EQ(n.event_type(), FileTransferEventType::CHUNK_COMPLETED);
    EXPECT_EQ(n.sync_event_seq_no(), kSeqNo);
    sizes.push_back(n.size());
  }
  // The first read takes 1250; the other 1250 go through a 1000-byte buffer as 1000 and 250. The
  // closing read that finds the end adds no notification, and the sizes sum to the 2500
  // transferred.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{1250, 1000, 250}));
  EXPECT_EQ(stream->transferred_content_size(), 2500);
}

TEST_F(LocalFSContentStreamProviderTest, AStartThatCannotReachTheItemRaisesTheStreamsException) {
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string reason;
    ItemID item_id = kItem;
  };
  // A path missing on disk and a path now held by a different file give the same reason, as the
  // item is recognised by native id and not by path alone. An id the shadow lacks gives
  // ITEM_DELETED instead.
  const std::vector<Case> cases = {
      {"the file vanished", [&] { std::filesystem::remove(root_ / "gone.txt"); }, "ITEM_NOT_FOUND"},
      {"another file took its place",
       [&] {
         std::filesystem::remove(root_ / "gone.txt");
         root_.write("other.txt", "someone else's");
         std::filesystem::rename(root_ / "other.txt", root_ / "gone.txt");
       },
       "ITEM_NOT_FOUND"},
      {"the shadow does not know the item", [] {}, "ITEM_DELETED", LocalItemID{99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    add_file("gone.txt", "content");
    auto stream = provider_.get_content_stream(c.item_id, kSeqNo);
    // Runs after the stream is handed out and before it starts, so the failure has to come from
    // start and not from get_content_stream.
    c.arrange();
    EXPECT_EQ(start_failure(*stream), c.reason);
    // Clears the path for the next case. In the first case the file is already gone, which remove
    // reports by returning false, not by throwing.
    std::filesystem::remove(root_ / "gone.txt");
  }
}

TEST_F(LocalFSContentStreamProviderTest, AFileChangedWithinTheSettleTimeWaitsAsATransientFailure) {
  struct Case {
    std::string label;
    std::chrono::seconds age;
    std::string reason;  // empty: it starts
  };
  // Only a recent change holds the upload back. The last case subtracts -3600 seconds, dating the
  // file an hour ahead, and it must start at once: waiting for such a file to grow old enough
  // would stall it for over an hour.
  const std::vector<Case> cases = {
      {"written just now", std::chrono::seconds(0), "TRANSIENT_ERROR"},
      {"left alone for a minute", std::chrono::seconds(60), ""},
      {"dated in the future", std::chrono::seconds(-3600), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    add_file("busy.log", "written on and on", c.age);
    auto stream = provider_.get_content_stream(kItem, kSeqNo);
    EXPECT_EQ(start_failure(*stream), c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(read_all(*stream), "written on and on");
    }
    stream->close();
  }
}

TEST_F(LocalFSContentStreamProviderTest, WithoutRoomForTheCopyTheFileItselfIsUploadedWhole) {
  SmallTmpfs tmpfs;
  QUARN_SKIP_UNLESS_TMPFS(tmpfs);
  std::string content;
  // Counting numbers make the content differ along its length, so a skipped or repeated stretch
  // would show up, which a run of one character would hide.
  for (int i = 0; content.size() < 512 * 1024; ++i) content += std::to_string(i) + ",";
  add_file("big.csv", content);
  // The system's temporary folder is the small disk, filled to well below the file's size.
  tmpfs.fill_leaving(64 * 1024);
  // Set only now, after root_ was created elsewhere, so the small disk affects the temporary copy
  // and not the source. It has 64 KiB left for a file of at least 512 KiB, so the copy cannot fit.
  ScopedEnvironmentVariable tmpdir("TMPDIR", tmpfs.path().string());

  auto stream = provider_.get_content_stream(kItem, kSeqNo);
  stream->start();
  // Hashing comes before reading here as well, so the fallback to the file itself must also return
  // to the first byte.
  EXPECT_EQ(stream->sha1(), data_sha1(content));
  const std::string sent = read_all(*stream);
  EXPECT_EQ(sent.size(), content.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both half-megabyte strings.
  EXPECT_TRUE(sent == content) << "the upload sent other bytes than the file holds";
  stream->close();
}

}  // namespace
}  // namespace quarn
