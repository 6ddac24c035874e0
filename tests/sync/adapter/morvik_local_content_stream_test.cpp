/*
 * Checks how MorvikLocalContentStream reports an upload to a drive channel client around the
 * reading of a local file. The client and the file opener write to one shared log, so a test can
 * compare the exact order: start report, open, success report. Both reports carry the same virtual
 * path and request id. A failed report, or a request id that cannot be drawn, surfaces as
 * SyncContentStreamException with a transient local failure.
 */
#include "sync/adapter/morvik_local_content_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop_utils/errors.h"
#include "desktop_utils/file_utils.h"
#include "support/temp_dir.h"
#include "util/virtual_paths.h"

namespace quarn {
namespace {

using test_support::TempDir;

// Records every call, in order, into a log shared with the test's opener.
class RecordingMorvikClient final : public MorvikChannelClient {
 public:
  explicit RecordingMorvikClient(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}

  void reportUploadStarting(const std::string& vpath, std::int64_t requestId) override {
    // Logged before the possible throw, so a report that fails still shows in the expected calls.
    calls_->push_back("starting " + vpath + " " + std::to_string(requestId));
    if (fail_starting) throw std::runtime_error("channel closed");
  }
  void reportUploadSucceeded(const std::string& vpath, std::int64_t requestId) override {
    calls_->push_back("succeeded " + vpath + " " + std::to_string(requestId));
    if (fail_succeeded) throw std::runtime_error("channel closed");
  }

  // Read at each call, so a test can let one start fail and the next one pass on the same stream.
  bool fail_starting = false;
  bool fail_succeeded = false;

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

// One upload with everything it needs. The order of the members matters: calls is set up before
// client, which takes a copy of the pointer, and stream comes last so that it is destroyed while
// the log and the folder still exist. The callbacks hold this object's address, so it must stay
// where it was built.
struct DriveUpload {
  TempDir dir;
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingMorvikClient> client = std::make_shared<RecordingMorvikClient>(calls);
  int vpath_derivations = 0;
  std::unique_ptr<MorvikLocalContentStream> stream;

  // Without next_request_id the stream falls back on seq_no as the request id, which is why the
  // tests that pass 7 or 4 alone expect that number in the reports.
  explicit DriveUpload(std::int64_t seq_no, MorvikLocalContentStream::NextRequestId next_request_id = {}) {
    const std::filesystem::path file = dir.write("a.txt", "abc");
    auto opener = [this, file, seq_no](const ItemID&) {
      calls->push_back("open");
      auto opened = std::make_shared<FileStream>(file, O_RDONLY);
      return StreamableObjectResult{
          .stream = opened, .seq_no = seq_no, .adapter_id = "local_0", .close = [opened] { opened->close(); }};
    };
    stream = std::make_unique<MorvikLocalContentStream>(
        LocalItemID{3}, opener, seq_no, [] { return std::string("docs/a.txt"); }, client,
        [this](std::string_view path) {
          ++vpath_derivations;
          // The last folder of the root leads the result: docs/a.txt under /home/user/Quarn Sync
          // becomes /Quarn Sync/docs/a.txt.
          return get_vpath_from_path(path, "/home/user/Quarn Sync");
        },
        std::move(next_request_id));
  }
};

TEST(MorvikLocalContentStreamTest, TheDriveHearsOfTheUploadBeforeTheFileOpensAndOfItsSuccessAfter) {
  DriveUpload upload(7);
  EXPECT_TRUE(upload.calls->empty()) << "nothing is reported before the start";
  upload.stream->start();
  std::vector<char> buffer(8);
  EXPECT_EQ(upload.stream->read(buffer), 3u);
  upload.stream->handle_upload_succeeded();
  upload.stream->close();

  const std::vector<std::string> expected{"starting /Quarn Sync/docs/a.txt 7", "open",
                                          "succeeded /Quarn Sync/docs/a.txt 7"};
  EXPECT_EQ(*upload.calls, expected);
  EXPECT_EQ(upload.stream->vpath(), "/Quarn Sync/docs/a.txt");
  // The start report, the success report and vpath() all use the path, yet it is derived once and
  // kept.
  EXPECT_EQ(upload.vpath_derivations, 1);
}

// A report the drive channel cannot deliver fails the stream with a retryable result of the local
// side; a failed start report opens nothing.
TEST(MorvikLocalContentStreamTest, AnUndeliveredReportIsTheStreamsRetryableFailure) {
  struct Case {
    const char* name;
    bool fail_starting;
    bool fail_succeeded;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {"start report fails", true, false, {"starting /Quarn Sync/docs/a.txt 4"}},
      {"success report fails", false, true,
       {"starting /Quarn Sync/docs/a.txt 4", "open", "succeeded /Quarn Sync/docs/a.txt 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveUpload upload(4);
    upload.client->fail_starting = c.fail_starting;
    upload.client->fail_succeeded = c.fail_succeeded;
    try {
      upload.stream->start();
      upload.stream->handle_upload_succeeded();
      FAIL() << "no exception";
    } catch (const SyncContentStreamException& e) {
      EXPECT_FALSE(e.fs_api_result()->succeeded());
      EXPECT_EQ(e.fs_api_result()->failure_reason(), SyncFailureReason::TRANSIENT_ERROR);
      EXPECT_EQ(e.fs_api_result()->failure_source_fs_name(), "Local");
    }
    EXPECT_EQ(*upload.calls, c.calls);
    // The stream counts as started once its start went through: a success report that fails later
    // does not undo that, while a failed start report leaves it unstarted.
    EXPECT_EQ(upload.stream->is_started(), !c.fail_starting);
    // close() has to be accepted in both cases, also on a stream that never started.
    upload.stream->close();
  }
}

// With a source of upload request ids, each start report draws a new id (ids that grow across
// runs, unlike the sync event's sequence number) and the success report repeats it.
TEST(MorvikLocalContentStreamTest, EachStartDrawsARequestIdThatTheSuccessRepeats) {
  // Captured by reference in both uploads, so they draw from one counter: 500 goes to the first,
  // 501 and 502 to the second.
  std::int64_t next = 500;
  DriveUpload upload(7, [&next] { return next++; });
  upload.stream->start();
  upload.stream->handle_upload_succeeded();
  upload.stream->close();
  EXPECT_EQ(upload.stream->request_id(), 500);

  DriveUpload retry(7, [&next] { return next++; });
  retry.client->fail_starting = true;
  // The failed start uses up 501. The same stream can be started again and then draws 502, and the
  // success report repeats 502, the id of the start that worked.
  EXPECT_THROW(retry.stream->start(), SyncContentStreamException);
  retry.client->fail_starting = false;
  retry.stream->start();
  retry.stream->handle_upload_succeeded();
  retry.stream->close();

  EXPECT_EQ(*upload.calls, (std::vector<std::string>{"starting /Quarn Sync/docs/a.txt 500", "open",
                                                     "succeeded /Quarn Sync/docs/a.txt 500"}));
  EXPECT_EQ(*retry.calls, (std::vector<std::string>{"starting /Quarn Sync/docs/a.txt 501",
                                                    "starting /Quarn Sync/docs/a.txt 502", "open",
                                                    "succeeded /Quarn Sync/docs/a.txt 502"}));
}

// An id that cannot be drawn (its reservation could not be stored) fails the start like an
// undelivered report: retryable, nothing reported, the file unopened.
TEST(MorvikLocalContentStreamTest, ARequestIdThatCannotBeDrawnIsARetryableFailure) {
  DriveUpload upload(7, []() -> std::int64_t { throw std::runtime_error("disk full"); });
  try {
    upload.stream->start();
    FAIL() << "no exception";
  } catch (const SyncContentStreamException& e) {
    EXPECT_EQ(e.fs_api_result()->failure_reason(), SyncFailureReason::TRANSIENT_ERROR);
  }
  // The id is drawn before anything is reported or opened, so the log stays empty.
  EXPECT_TRUE(upload.calls->empty());
  EXPECT_FALSE(upload.stream->is_started());
  upload.stream->close();
}

// A null client is refused when the stream is built, not at the first report.
TEST(MorvikLocalContentStreamTest, TheChannelClientIsRequired) {
  EXPECT_THROW(MorvikLocalContentStream(
                   LocalItemID{3}, [](const ItemID&) { return StreamableObjectResult{}; }, 1,
                   [] { return std::string("a.txt"); }, nullptr),
               TypeError);
}

}  // namespace
}  // namespace quarn
