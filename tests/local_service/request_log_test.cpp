// The loopback service's request log: bounded in entries and in the bytes of the bodies it keeps.
#include "local_service/request_log.h"

#include <gtest/gtest.h>

namespace quarn::local_service {
namespace {

// Fills the log with requests of chosen body sizes and checks which bodies survive. The digest is
// a made-up text from the body's first letter, so a test can recognise it after the body is gone;
// the size is taken before the body is moved away.
HttpRequest request_with_body(std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/2.0/folders";
  r.body_size = body.size();
  r.body_sha1 = "digest of " + body.substr(0, 1);  // as the listener computed it
  r.body = std::move(body);
  return r;
}

TEST(RequestLogTest, OldEntriesGiveUpTheirBodiesPastTheByteBudget) {
  RequestLog log;
  // The quotient is how many full-size bodies fit the budget. If 8 fit, 18 are recorded, and at
  // least ten must lose theirs.
  const std::size_t count = RequestLog::kMaxKeptBytes / RequestLog::kMaxKeptBody + 10;
  for (std::size_t i = 0; i < count; ++i) log.record(request_with_body(std::string(RequestLog::kMaxKeptBody, 'a')));
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), count) << "every request is still listed";
  std::size_t kept = 0;
  for (const auto& e : entries) {
    kept += e.body.size();
    EXPECT_EQ(e.body_size, RequestLog::kMaxKeptBody);
    EXPECT_EQ(e.body_kept, !e.body.empty());
  }
  EXPECT_LE(kept, RequestLog::kMaxKeptBytes);
  EXPECT_FALSE(entries.front().body_kept) << "the oldest gave theirs up";
  EXPECT_TRUE(entries.back().body_kept);
  EXPECT_EQ(entries.front().body_sha1, "digest of a") << "the digest stays with the entry";

  // One byte over the limit for a single body, and the newest entry, so age cannot be the reason.
  log.record(request_with_body(std::string(RequestLog::kMaxKeptBody + 1, 'b')));
  EXPECT_FALSE(log.entries().back().body_kept) << "a large body is never kept";
}

}  // namespace
}  // namespace quarn::local_service
