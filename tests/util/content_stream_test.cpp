/*
 * Checks the life of a content stream: it is built with an opener, gets its underlying stream from
 * it at start(), is read and then closed. File streams run on real temporary files, HTTP streams
 * on an in-memory body that counts its closes. Both kinds go through the same hash function.
 */
#include "util/content_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "desktop_utils/errors.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/quarn_assert.h"
#include "support/temp_dir.h"

namespace quarn {
namespace {

// The temporary ofstream is flushed and closed at the end of its statement, so the file is
// complete when the path is returned.
std::filesystem::path write_file(const testing::TempDir& dir, const std::string& name, const std::string& text) {
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// An HTTP body over a text, as the transport would hand one over.
class TextBody final : public HTTPResponseBody {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  // Hands out at most what is left. Once the text is used up n is 0, which tells the reader that
  // the body has ended.
  std::optional<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min(buffer.size(), text_.size() - position_);
    std::copy_n(text_.data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }
  void close() override { ++closes; }
  int closes = 0;

 private:
  std::string text_;
  std::size_t position_ = 0;
};

TEST(ContentStreamTest, FileStreamOpensOnStartOnceAndFeedsTheHashAndCopyFunctions) {
  testing::TempDir dir;
  auto path = write_file(dir, "report.txt", "hello content");
  int opens = 0;
  FileContentStream content([&] {
    ++opens;
    return std::make_shared<FileStream>(path, O_RDONLY);
  });
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(content.stream(), nullptr);
  char buffer[4];
  EXPECT_THROW(content.read(buffer), ContentStreamException);
  EXPECT_THROW(content.tell(), ContentStreamException);

  content.start();
  EXPECT_EQ(opens, 1);
  try {
    content.start();
    FAIL() << "started twice";
  } catch (const ContentStreamException& error) {
    EXPECT_STREQ(error.what(), "Cannot start a stream twice.");
  }
  EXPECT_EQ(opens, 1);

  EXPECT_EQ(pyfile_sha1(content), data_sha1("hello content"));
  EXPECT_EQ(content.tell(), 0u);  // the hash gives a seekable stream its position back
  // Skips the 6 bytes of "hello ", so the copy runs from the current position and its hash covers
  // just "content".
  content.seek(6);
  FileStream copy(dir / "copy.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(copy_content_stream(content, copy), data_sha1("content"));
  EXPECT_TRUE(content.stream()->is_open());
  content.close();
  EXPECT_FALSE(content.stream()->is_open());
  content.close();  // again: nothing
  EXPECT_TRUE(content.is_closed());
}

TEST(ContentStreamTest, FailedOpenLeavesTheStreamStartable) {
  testing::TempDir dir;
  auto path = dir / "later.txt";
  FileContentStream content([path] { return std::make_shared<FileStream>(path, O_RDONLY); });
  // O_RDONLY creates nothing, so opening the missing file fails. This must not count as a start,
  // or the second start() would be refused as a repeat.
  EXPECT_THROW(content.start(), std::system_error);
  EXPECT_FALSE(content.is_started());
  write_file(dir, "later.txt", "now");
  content.start();
  EXPECT_TRUE(content.is_started());
}

TEST(ContentStreamTest, HTTPStreamReadsAndClosesItsBody) {
  auto body = std::make_shared<TextBody>("downloaded bytes");
  HTTPContentStream content([body] { return body; });
  content.close();  // never started: nothing
  EXPECT_EQ(body->closes, 0);
  content.start();
  EXPECT_EQ(pyfile_sha1(content), data_sha1("downloaded bytes"));
  // An HTTP stream reports no position, so unlike the file above it is not wound back after
  // hashing.
  EXPECT_EQ(content.tell(), std::nullopt);
  content.close();
  content.close();
  EXPECT_EQ(body->closes, 1);
  HTTPContentStream moved(std::move(content));
  EXPECT_EQ(moved.stream(), body.get());
}

TEST(ContentStreamTest, EqualityNeedsStartedStreamsOfOneClassOverOneStream) {
  auto body = std::make_shared<TextBody>("x");
  HTTPContentStream first([body] { return body; });
  HTTPContentStream second([body] { return body; });
  // The same text in a body of its own: equality is about the stream object, not its contents.
  HTTPContentStream other([] { return std::make_shared<TextBody>("x"); });
  // An object equals itself even before start(). Two different objects must both be started, so
  // starting just the first is not enough below.
  EXPECT_TRUE(first == first);
  EXPECT_THROW((void)(first == second), AssertionError);
  first.start();
  EXPECT_THROW((void)(first == second), AssertionError);
  second.start();
  other.start();
  EXPECT_TRUE(first == second);
  EXPECT_FALSE(first == other);
}

TEST(ContentStreamTest, OpenersAreChecked) {
  EXPECT_THROW(FileContentStream(FileContentStream::GetStream{}), TypeError);
  EXPECT_THROW(HTTPContentStream(HTTPContentStream::GetStream{}), TypeError);
  // The opener is set, so construction succeeds; its null result is found only when start() calls
  // it.
  HTTPContentStream empty([] { return std::shared_ptr<HTTPResponseBody>(); });
  EXPECT_THROW(empty.start(), ContentStreamException);
}

}  // namespace
}  // namespace quarn
