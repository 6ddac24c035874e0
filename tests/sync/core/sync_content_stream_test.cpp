/*
 * Tests the life of a content stream: constructed with an opener, opened by start, read in chunks,
 * closed. Fake openers hand out in-memory content and note their calls in a shared record, which
 * lets the tests tell when the source was touched. Reads feed both a transferred-bytes counter and
 * chunk notifications, and the tests pin down when the two are held back. The last test covers the
 * helper that turns a failed item access into the stream's exception with a failure reason.
 */
#include "sync/core/sync_content_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "desktop_utils/file_utils.h"
#include "desktop_utils/quarn_assert.h"
#include "platform/item_does_not_exist.h"
#include "support/api_test_support.h"
#include "support/notification_recorder.h"
#include "sync/core/file_transfer_progress_notification.h"

namespace quarn {
namespace {

using test_support::NotificationRecorder;
using test_support::StringStream;

// Adds just the override needed to construct the stream; having no expected length means these
// tests involve no length known in advance.
class MemoryContentStream final : public SyncContentStream {
 public:
  using SyncContentStream::SyncContentStream;
  std::optional<std::uint64_t> expected_content_length() override { return std::nullopt; }
};

// Held by shared_ptr because the opener and the close callback of its result both write to it, and
// the test reads it afterwards.
struct Opened {
  int calls = 0;
  std::vector<ItemID> item_ids;
  bool closed = false;
};

// The lambda copies its captures, so the opener stays valid after this function returns. Each call
// builds a new StringStream over the whole content, with a hash computed from that content. The
// default seq_no of 7 matches the number the tests give the stream; passing another one simulates
// content opened for a different event.
SyncContentStream::Opener opener_of(std::shared_ptr<Opened> record, std::string content, std::int64_t seq_no = 7) {
  return [record, content, seq_no](const ItemID& item_id) {
    ++record->calls;
    record->item_ids.push_back(item_id);
    return StreamableObjectResult{.stream = std::make_shared<StringStream>(content),
                                  .seq_no = seq_no,
                                  .adapter_id = "local_4",
                                  .content_created_at = 100,
                                  .content_updated_at = 200,
                                  .is_package = false,
                                  .sha1 = data_sha1(content),
                                  .close = [record] { record->closed = true; }};
  };
}

// Stops at a read of 0 bytes, and also at an empty result, which value_or turns into 0. Only the
// first n characters are appended, as a short last read leaves older bytes in the buffer: "hello"
// with chunk 2 arrives as "he", "ll", "o".
std::string read_all(SyncContentStream& stream, std::size_t chunk) {
  std::string out;
  std::vector<char> buffer(chunk);
  while (std::size_t n = stream.read(buffer).value_or(0)) out.append(buffer.data(), n);
  return out;
}

TEST(SyncContentStreamTest, OpensOnlyAtStartAndTakesTheOpenersValues) {
  auto record = std::make_shared<Opened>();
  MemoryContentStream stream(LocalItemID{12}, opener_of(record, "hello"), 7);
  // Constructing the stream must not open the source, so the values that come from the opener's
  // result are still empty here.
  EXPECT_EQ(record->calls, 0);
  EXPECT_FALSE(stream.fs_adapter_id());
  EXPECT_FALSE(stream.content_created_at());
  EXPECT_FALSE(stream.is_package());
  EXPECT_FALSE(stream.sha1());
  EXPECT_FALSE(stream.streamable_object_result());
  try {
    stream.streamable_object();
    // FAIL records the failure and returns from the test; it throws nothing, so the catch below
    // cannot swallow it.
    FAIL() << "no error before the start";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "content stream hasn't been started yet");
  }

  stream.start();
  EXPECT_EQ(record->calls, 1);
  EXPECT_EQ(record->item_ids, std::vector<ItemID>{LocalItemID{12}});
  EXPECT_EQ(stream.fs_adapter_id(), "local_4");
  EXPECT_EQ(stream.content_created_at(), 100);
  EXPECT_EQ(stream.content_updated_at(), 200);
  EXPECT_EQ(stream.is_package(), false);
  EXPECT_EQ(stream.sha1(), data_sha1("hello"));
  EXPECT_EQ(read_all(stream, 2), "hello");

  try {
    stream.start();
    FAIL() << "a second start was taken";
  } catch (const ContentStreamException& e) {
    EXPECT_STREQ(e.what(), "Cannot start a stream twice.");
  }
  // The second start has to be refused before the opener is called, otherwise a second source
  // would be open with nothing to close it.
  EXPECT_EQ(record->calls, 1);
  stream.close();
  EXPECT_TRUE(record->closed);
}

// Close must not open the source merely to close it, and there is no result yet whose close
// callback could run.
TEST(SyncContentStreamTest, ClosingANeverOpenedStreamDoesNothing) {
  auto record = std::make_shared<Opened>();
  MemoryContentStream stream(LocalItemID{1}, opener_of(record, "x"), 7);
  stream.close();
  EXPECT_EQ(record->calls, 0);
  EXPECT_FALSE(record->closed);
}

TEST(SyncContentStreamTest, ARequiredOpenerIsChecked) {
  // The empty opener is refused at construction, not later at start.
  EXPECT_THROW(MemoryContentStream(LocalItemID{1}, SyncContentStream::Opener{}, 7), TypeError);
}

TEST(SyncContentStreamTest, AStreamOpenedForAnotherSyncEventIsAnAssertionFailure) {
  auto record = std::make_shared<Opened>();
  // The opener reports sequence number 8 while the stream was made for event 7, and start compares
  // the two.
  MemoryContentStream stream(LocalItemID{1}, opener_of(record, "x", /*seq_no=*/8), 7);
  EXPECT_THROW(stream.start(), AssertionError);
}

TEST(SyncContentStreamTest, EveryNonEmptyReadPostsAChunkNotificationUnlessSwitchedOff) {
  // Created before the first read so that it is already listening when the first chunk is posted.
  NotificationRecorder<FileTransferProgressNotification> recorder;
  auto record = std::make_shared<Opened>();
  MemoryContentStream stream(LocalItemID{12}, opener_of(record, "0123456789"), 7);
  stream.start();

  std::vector<char> buffer(4);
  ASSERT_EQ(stream.read(buffer), 4u);
  // The ten bytes come as reads of 4, 4, 2 and 0. Notifications are off for the second read alone,
  // which leaves two to be received, with sizes 4 and 2.
  stream.disable_chunk_file_transfer_progress_notification();
  ASSERT_EQ(stream.read(buffer), 4u);
  stream.enable_chunk_file_transfer_progress_notification();
  ASSERT_EQ(stream.read(buffer), 2u);
  ASSERT_EQ(stream.read(buffer), 0u);  // the end: nothing posted

  const auto received = recorder.received();
  ASSERT_EQ(received.size(), 2u);
  for (const auto& n : received) {
    EXPECT_EQ(n.fs_adapter_id(), "local_4");
    EXPECT_EQ(n.event_type(), FileTransferEventType::CHUNK_COMPLETED);
    EXPECT_EQ(n.item_id(), ItemID{LocalItemID{12}});
    EXPECT_EQ(n.sync_event_seq_no(), 7);
  }
  EXPECT_EQ(received[0].size(), 4);
  EXPECT_EQ(received[1].size(), 2);
  // The counter follows the same switch as the notifications: 4 + 2 = 6, without the 4 bytes read
  // while it was off.
  EXPECT_EQ(stream.transferred_content_size(), 6);
}

TEST(SyncContentStreamTest, HashingTheStreamIsNotCountedAsTransfer) {
  NotificationRecorder<FileTransferProgressNotification> recorder;
  auto record = std::make_shared<Opened>();
  MemoryContentStream stream(LocalItemID{12}, opener_of(record, "some content"), 7);
  stream.start();
  // The hash reads the content through the stream itself, so without special handling these 12
  // bytes would be counted here and again by the real read below.
  EXPECT_EQ(pyfile_sha1(stream), data_sha1("some content"));
  EXPECT_EQ(stream.transferred_content_size(), 0);
  EXPECT_EQ(recorder.count(), 0u);
  // The switch must be on after hashing, or the reads that follow would go uncounted.
  EXPECT_TRUE(stream.chunk_file_transfer_progress_notification_enabled());
  // Hashing gave the position back: the whole content is still to be read, and counted.
  EXPECT_EQ(read_all(stream, 64), "some content");
  EXPECT_EQ(stream.transferred_content_size(), 12);
}

TEST(SyncContentStreamTest, ItemAccessFailuresOfAnOpenerBecomeTheStreamsException) {
  struct Case {
    std::string label;
    std::function<void()> raise;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"resource not found", [] { throw FSResourceNotFoundError(FSErrorInfo{.path = "a.txt"}); },
       SyncFailureReason::ITEM_NOT_FOUND},
      {"OS error ENOENT", [] { throw std::system_error(ENOENT, std::generic_category(), "open a.txt"); },
       SyncFailureReason::ITEM_NOT_FOUND},
      {"item not in the shadow", [] { throw ItemDoesNotExist("item 4"); }, SyncFailureReason::ITEM_DELETED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      // The return type is spelled out because the helper passes on the callable's value; the
      // return is never reached in these cases, since raise throws.
      parse_and_throw_item_access_exceptions("get_content_stream", std::string("Local"), [&]() -> int {
        c.raise();
        return 0;
      });
      FAIL() << "nothing raised";
    } catch (const SyncContentStreamException& e) {
      // An ASSERT, as the next lines dereference the result and must not run without one.
      ASSERT_TRUE(e.fs_api_result());
      EXPECT_FALSE(e.fs_api_result()->succeeded());
      EXPECT_EQ(e.fs_api_result()->failure_reason(), c.reason);
      EXPECT_EQ(std::string(e.what()), "SyncContentStreamException fs_api_result: " + e.fs_api_result()->to_string());
    }
  }
  // A programming error is no item-access failure: it passes unchanged.
  EXPECT_THROW(parse_and_throw_item_access_exceptions("get_content_stream", std::string("Local"),
                                                      []() -> int { throw std::logic_error("bug"); }),
               std::logic_error);
  // With nothing thrown, the callable's value comes back as it is.
  EXPECT_EQ(parse_and_throw_item_access_exceptions("get_content_stream", std::string("Local"), [] { return 3; }), 3);
}

}  // namespace
}  // namespace quarn
