/*
 * Checks a content stream that takes its body, size and package flag from an injected opener and
 * turns read errors into one exception type with a failure reason. Each test builds the stream
 * over a fake body and calls start() where the opener's answer is needed. Before start() the
 * length is unknown, while the package flag can still be looked up through an optional info
 * callback.
 */
#include "sync/adapter/quarn_content_stream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "desktop_utils/errors.h"
#include "support/api_test_support.h"
#include "sync/core/adapter_id.h"
#include "util/network/http_errors.h"

namespace quarn {
namespace {

// A response body whose reads raise what the test says.
class FailingBody final : public ReadableStream {
 public:
  explicit FailingBody(std::function<void()> raise) : raise_(std::move(raise)) {}
  std::optional<std::size_t> read(std::span<char>) override {
    raise_();
    // Needed only for the signature: each hook the test passes in throws first.
    return 0;
  }

 private:
  std::function<void()> raise_;
};

const ItemID kFile = QuarnItemID("f-12", ItemType::FILE);

QuarnContentStream::GetQuarnStreamableObject opener_of(std::shared_ptr<ReadableStream> body) {
  // The lambda keeps the shared pointer by value, so the body stays alive as long as the opener
  // does, and each opening hands out the same body.
  return [body](const ItemID&) {
    return QuarnStreamableObjectResult{
        .streamable_object_result = {.stream = body, .seq_no = 4, .adapter_id = "quarn_5", .is_package = true},
        .size = 1234};
  };
}

TEST(QuarnContentStreamTest, ReadFailuresAreClassifiedByKind) {
  struct Case {
    std::string label;
    std::function<void()> raise;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {"connection", [] { throw HttpConnectionError("connection reset"); }, SyncFailureReason::COMMUNICATION_ERROR},
      {"input-output", [] { throw std::system_error(EIO, std::generic_category(), "read"); },
       SyncFailureReason::COMMUNICATION_ERROR},
      {"anything else", [] { throw std::logic_error("bug"); }, SyncFailureReason::UNEXPECTED_ERROR},
  };
  // Names the opener's adapter id quarn_5, as the failure is expected to report its source by
  // display name.
  set_adapter_names({{"quarn_5", "Quarn"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QuarnContentStream stream(kFile, opener_of(std::make_shared<FailingBody>(c.raise)), 4);
    stream.start();
    EXPECT_EQ(stream.expected_content_length(), 1234u);
    std::vector<char> buffer(8);
    try {
      stream.read(buffer);
      // FAIL() returns from the whole test, so a case that does not throw also skips the cases
      // after it.
      FAIL() << "no exception";
    } catch (const SyncContentStreamException& e) {
      EXPECT_EQ(e.fs_api_result()->failure_reason(), c.reason);
      EXPECT_EQ(e.fs_api_result()->failure_source_fs_name(), "Quarn");
      EXPECT_TRUE(e.fs_api_result()->error_info());
    }
  }
}

TEST(QuarnContentStreamTest, ThePackageFlagIsAskedOnceBeforeOpeningAndTakenFromTheOpenerAfter) {
  int calls = 0;
  std::vector<std::string> asked_fields;
  QuarnResult answer({.quarn_item = nlohmann::json{{"is_package", false}}});
  // Captures by reference, so the loop below can swap the answer and reset the counter while using
  // the same callback.
  auto info = [&](const std::string& quarn_id, const std::vector<std::string>& fields) {
    ++calls;
    EXPECT_EQ(quarn_id, "f-12");
    asked_fields = fields;
    return answer;
  };
  QuarnContentStream stream(kFile, opener_of(std::make_shared<test_support::StringStream>("x")), 4, info);
  EXPECT_EQ(stream.expected_content_length(), std::nullopt);
  // The callback says false and the opener says true, so the value shows which of them answered.
  EXPECT_EQ(stream.is_package(), false);
  EXPECT_EQ(stream.is_package(), false);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(asked_fields, std::vector<std::string>{"is_package"});
  stream.start();
  EXPECT_EQ(stream.is_package(), true);
  EXPECT_EQ(calls, 1);

  // A failed or malformed answer leaves it unknown, and is asked again next time.
  for (const QuarnResult& unknown : {QuarnResult({.failure_reason = SyncFailureReason::COMMUNICATION_ERROR}),
                                     QuarnResult({.quarn_item = nlohmann::json{{"name", "f"}}})}) {
    answer = unknown;
    calls = 0;
    // A new stream for each answer, because the first one already has its flag from the opener.
    QuarnContentStream unopened(kFile, opener_of(std::make_shared<test_support::StringStream>("x")), 4, info);
    EXPECT_EQ(unopened.is_package(), std::nullopt);
    EXPECT_EQ(unopened.is_package(), std::nullopt);
    EXPECT_EQ(calls, 2);
  }
  // With no info callback there is nobody to ask before start(), and that is an error rather than
  // an unknown flag.
  QuarnContentStream without_api(kFile, opener_of(std::make_shared<test_support::StringStream>("x")), 4);
  EXPECT_THROW(without_api.is_package(), ValueError);
}

}  // namespace
}  // namespace quarn
