/*
 * Reads temporary files through LocalContentStream, which gets its file from an opener callback
 * and its path from a second callback. Failures of the path lookup and of a read must both reach
 * the caller as SyncContentStreamException with a result that describes them.
 */
#include "sync/adapter/local_content_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <string>

#include "desktop_utils/file_utils.h"
#include "platform/item_does_not_exist.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

using test_support::TempDir;

// The FileStream is shared by the result's stream and its close function, so it lives as long as
// either does. The item id is ignored.
SyncContentStream::Opener file_opener(const std::filesystem::path& path, std::int64_t seq_no) {
  return [path, seq_no](const ItemID&) {
    auto file = std::make_shared<FileStream>(path, O_RDONLY);
    return StreamableObjectResult{.stream = file, .seq_no = seq_no, .adapter_id = "local_0", .close = [file] { file->close(); }};
  };
}

TEST(LocalContentStreamTest, ThePathIsAskedOnceAndItsFailureIsTheStreamsException) {
  TempDir dir;
  int calls = 0;
  LocalContentStream stream(LocalItemID{3}, file_opener(dir.write("a.txt", "abc"), 1), 1, [&] {
    ++calls;
    return std::string("a.txt");
  });
  EXPECT_EQ(stream.path(), "a.txt");
  EXPECT_EQ(stream.path(), "a.txt");
  EXPECT_EQ(calls, 1);

  // The file exists here; only the path callback fails, and its ItemDoesNotExist has to come out
  // as ITEM_DELETED.
  LocalContentStream lost(LocalItemID{4}, file_opener(dir / "a.txt", 1), 1,
                          []() -> std::string { throw ItemDoesNotExist("specified item_id does not exist"); });
  try {
    lost.path();
    FAIL() << "no exception";
  } catch (const SyncContentStreamException& e) {
    EXPECT_EQ(e.fs_api_result()->failure_reason(), SyncFailureReason::ITEM_DELETED);
  }
}

TEST(LocalContentStreamTest, TheLengthIsMeasuredWithoutMovingTheReadPosition) {
  TempDir dir;
  LocalContentStream stream(LocalItemID{3}, file_opener(dir.write("a.txt", "0123456789"), 1), 1,
                            [] { return std::string("a.txt"); });
  stream.start();
  std::vector<char> buffer(4);
  ASSERT_EQ(stream.read(buffer), 4u);
  // Asked after 4 of 10 bytes were read: the answer is the whole 10, not the remaining 6, and the
  // next read still begins at offset 4.
  EXPECT_EQ(stream.expected_content_length(), 10u);
  ASSERT_EQ(stream.read(buffer), 4u);
  EXPECT_EQ(std::string(buffer.data(), 4), "4567");
  stream.close();
}

TEST(LocalContentStreamTest, AReadFailureIsTheStreamsException) {
  TempDir dir;
  // A folder opens for reading but cannot be read: the operating system's EISDIR.
  std::filesystem::create_directory(dir / "folder");
  LocalContentStream stream(LocalItemID{3}, file_opener(dir / "folder", 1), 1, [] { return std::string("folder"); });
  // Outside the try block, since opening the folder must succeed; only the read may throw.
  stream.start();
  std::vector<char> buffer(4);
  try {
    stream.read(buffer);
    FAIL() << "no exception";
  } catch (const SyncContentStreamException& e) {
    EXPECT_FALSE(e.fs_api_result()->succeeded());
    EXPECT_EQ(e.fs_api_result()->failure_source_fs_name(), "Local");
  }
}

}  // namespace
}  // namespace quarn
