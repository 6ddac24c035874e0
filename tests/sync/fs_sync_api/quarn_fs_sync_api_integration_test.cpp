// The cloud side's sync API against the loopback service: one table of operations and of what the
// service does meanwhile, each checked for its result, the requests it sent, what the cloud
// monitor was told and that no transaction key is left pending.
#include "sync/fs_sync_api/quarn_fs_sync_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <future>
#include <string>
#include <vector>

#include "support/engine_harness.h"
#include "support/recording_app_metric_sink.h"
#include "support/thread_test_utils.h"
#include "sync/core/item_state_enums.h"
#include "sync/core/sync_failure_reason.h"
#include "sync/fs_sync_api/quarn_sync_api_fixture.h"
#include "util/time_utils.h"

namespace quarn {
namespace {

using local_service::FaultRule;
using test_support::json_answer;
using test_support::TextContentStream;
using R = SyncFailureReason;
using json = nlohmann::json;

constexpr std::size_t kKiB = 1024;

// Drains a stream into one string. Both an empty optional and a read of zero bytes end the loop,
// so the caller cannot tell the two apart from the result.
std::string read_all(ReadableStream& stream) {
  std::string data;
  char buffer[8192];
  while (auto n = stream.read(buffer)) {
    // A zero inside the optional still counts as true in the loop condition, so without this line
    // a stream that reports its end as 0 would be read forever.
    if (*n == 0) break;
    data.append(buffer, *n);
  }
  return data;
}

// Looks up one text among the details of a failed result. It gives an empty string when there is
// no error info, when the info is not an ErrorDetails, when the key is absent or when its value is
// not a string, so a comparison with the expected text fails in all these cases without a crash.
std::string detail_text(const FSAPIResult& result, const std::string& key) {
  if (!result.error_info()) return "";
  const auto* details = std::get_if<ErrorDetails>(&*result.error_info());
  if (!details || !details->count(key)) return "";
  const auto* text = std::get_if<std::string>(&details->at(key));
  return text ? *text : "";
}

class QuarnFSSyncAPITest : public test_support::QuarnSyncAPITest {
 public:
  // Builds a new API over the fixture's service and keeps it until the test ends. The returned
  // reference stays valid when later calls grow the vector, because the vector holds pointers and
  // the objects themselves do not move.
  Gen4QuarnFSSyncAPI& make_sync_api(bool force_preflight = false) {
    sync_apis_.push_back(
        std::make_unique<Gen4QuarnFSSyncAPI>("quarn_3", make_server_api(force_preflight), root(), oracle, transaction));
    return *sync_apis_.back();
  }

  // The sink of the row that is running. The loop replaces it before each row, so a check sees the
  // metrics of its own operation.
  std::shared_ptr<test_support::RecordingAppMetricSink> metrics;
  std::vector<std::unique_ptr<Gen4QuarnFSSyncAPI>> sync_apis_;
};

// One row: what the service holds and does, the operation, and what must follow.
struct Row {
  std::string name;
  bool force_preflight = false;
  std::function<FSAPIResult(QuarnFSSyncAPITest&, QuarnFSSyncAPI&)> run;
  // A view and not a copy, which is fine for the SyncFailureReason constants used in the table. A
  // text built at run time would have to outlive the table.
  std::string_view reason;
  std::function<void(QuarnFSSyncAPITest&, const FSAPIResult&)> check = {};
};

TEST_F(QuarnFSSyncAPITest, OperationsAgainstTheService) {
  // 2 * 1024 * 1024 is 2,097,152 bytes and the other text is 500 * 1024, or 512,000 bytes. The
  // rows show that the two sizes fall on different sides of the rule that decides about a
  // preflight.
  const std::string big(2 * kKiB * kKiB, 'b');
  const std::string medium(500 * kKiB, 'm');
  const std::vector<Row> table = {
      {"create folder", false,
       [](auto& t, auto& api) {
         return api.create_item({.name = "Docs", .item_type = ItemType::FOLDER, .parent_item_id = t.root()});
       },
       R::NONE,
       [](auto& t, const FSAPIResult& r) {
         // An ASSERT inside a check returns from that lambda alone. It guards the index below, and
         // the loop then goes on to the next row.
         ASSERT_EQ(t.monitor.creates().size(), 1u);
         const auto created = t.monitor.creates()[0];
         EXPECT_EQ(created.native_state->name(), "Docs");
         EXPECT_TRUE(created.sequence_id.has_value());
         EXPECT_EQ(r.target_item_updated_fields()->sync_event_type(), SyncEventType::CREATE);
         EXPECT_TRUE(t.service->find(t.alice, "Docs").has_value());
       }},
      {"upload of 500 KiB while preflights are forced, with room in the account: no preflight", true,
       [&](auto& t, auto& api) {
         return api.create_item({.name = "m.bin",
                                 .item_type = ItemType::FILE,
                                 .parent_item_id = t.root(),
                                 .content_stream = std::make_shared<TextContentStream>(medium)});
       },
       R::NONE,
       [&](auto& t, const FSAPIResult&) {
         EXPECT_TRUE(t.requests_to("OPTIONS", "/2.0/files/content").empty()) << "one request for a small file";
         // Uploads are told from other calls by the /api/2.0 prefix, while the preflight goes to
         // /2.0/files/content without it.
         const auto uploads = t.requests_to("POST", "/api/2.0/files/content");
         ASSERT_EQ(uploads.size(), 1u);
         // An upload_session parameter would mean that the address came from a preflight answer,
         // so its absence confirms that the upload went straight to the host.
         EXPECT_FALSE(uploads[0].param("upload_session").has_value());
         // The header holds the SHA-1 of the content despite its name, so it has to be compared
         // with data_sha1().
         EXPECT_EQ(uploads[0].header("Content-MD5"), data_sha1(medium));
         EXPECT_TRUE(uploads[0].header("Authorization").has_value());
         EXPECT_EQ(t.monitor.creates().size(), 1u);
       }},
      {"upload of 500 KiB otherwise goes straight to the upload host", false,
       [&](auto& t, auto& api) {
         return api.create_item({.name = "m2.bin",
                                 .item_type = ItemType::FILE,
                                 .parent_item_id = t.root(),
                                 .content_stream = std::make_shared<TextContentStream>(medium)});
       },
       R::NONE,
       [](auto& t, const FSAPIResult&) {
         EXPECT_TRUE(t.requests_to("OPTIONS", "/2.0/files/content").empty());
         const auto uploads = t.requests_to("POST", "/api/2.0/files/content");
         ASSERT_EQ(uploads.size(), 1u);
         EXPECT_FALSE(uploads[0].param("upload_session").has_value());
       }},
      {"upload of 2 MiB: preflight, then its upload_url", false,
       [&](auto& t, auto& api) {
         return api.create_item({.name = "b.bin",
                                 .item_type = ItemType::FILE,
                                 .parent_item_id = t.root(),
                                 .content_stream = std::make_shared<TextContentStream>(big)});
       },
       R::NONE,
       [&](auto& t, const FSAPIResult&) {
         ASSERT_EQ(t.requests_to("OPTIONS", "/2.0/files/content").size(), 1u);
         const auto uploads = t.requests_to("POST", "/api/2.0/files/content");
         ASSERT_EQ(uploads.size(), 1u);
         // The parameter is part of the upload_url from the preflight. Finding it here proves that
         // the upload used that address and not the default one.
         EXPECT_TRUE(uploads[0].param("upload_session").has_value());
         const auto file = t.service->find(t.alice, "b.bin");
         ASSERT_TRUE(file);
         // Compares the hash of what the service stored with that of the text sent, so a body cut
         // short or altered on its way would show.
         EXPECT_EQ(t.service->state().items().find_item(*file)->sha1, data_sha1(big));
         // Keyed by metric type, so a second metric of one type replaces the first. The counts
         // below therefore tell that a type was recorded, not how often.
         std::map<std::string, AppMetric> uploads_recorded;
         for (const auto& metric : t.metrics->metrics()) {
           if (metric.module == QuarnFSSyncAPI::kMetricModule) uploads_recorded[metric.metric_type] = metric;
         }
         ASSERT_EQ(uploads_recorded.count("UPLOAD_ATTEMPT"), 1u);
         EXPECT_EQ(uploads_recorded["UPLOAD_ATTEMPT"].extra_tags["failure_reason"], R::NONE);
         EXPECT_EQ(uploads_recorded["UPLOAD_ATTEMPT"].extra_tags["extension"], "bin");
         // operator[] adds an empty metric when the type is missing, so the comparison with
         // 2,097,152 also fails for a metric that was never recorded.
         EXPECT_EQ(uploads_recorded["UPLOAD_ATTEMPT_BYTES"].count, std::int64_t(big.size()));
         EXPECT_EQ(uploads_recorded.count("UPLOAD_SUCCESS"), 1u);
         EXPECT_EQ(uploads_recorded["UPLOAD_SUCCESS_BYTES"].count, std::int64_t(big.size()));
       }},
      {"an upload_url on a host that is not the service's gets no token", true,
       [&](auto& t, auto& api) {
         // A small file is preflighted during the first sync once the account was found out of space.
         t.service->state().accounts().set_user_limits(t.alice, 0, std::nullopt);
         // This upload has to fail through the same API object, because that object must learn
         // that the account is full before the next small file gets a preflight. It is an EXPECT
         // since an ASSERT cannot be used in a lambda that returns a value.
         EXPECT_EQ(api.create_item({.name = "full.txt",
                                    .item_type = ItemType::FILE,
                                    .parent_item_id = t.root(),
                                    .content_stream = std::make_shared<TextContentStream>("f")})
                       .failure_reason(),
                   R::QUOTA_EXCEEDED);
         // Gives back 1,099,511,627,776 bytes of room, so the second upload cannot fail for lack
         // of space and the foreign host is the one thing left that can stop it.
         t.service->state().accounts().set_user_limits(t.alice, std::int64_t{1} << 40, std::nullopt);
         // Drops the requests of the first upload, as the check expects exactly one POST and that
         // must be the one to the foreign host.
         t.service->clear_requests();
         t.service->add_fault(json_answer("OPTIONS", "/2.0/files/content", 200,
                                          {{"upload_url", t.localhost_url("api/2.0/files/content?upload_session=x")}}));
         return api.create_item({.name = "foreign.bin",
                                 .item_type = ItemType::FILE,
                                 .parent_item_id = t.root(),
                                 .content_stream = std::make_shared<TextContentStream>("data")});
       },
       R::AUTHENTICATION_ERROR,
       [](auto& t, const FSAPIResult&) {
         const auto uploads = t.requests_to("POST", "/api/2.0/files/content");
         ASSERT_EQ(uploads.size(), 1u);
         // The request does go out, but without the Authorization header: a token must not be sent
         // to a host just because an answer named it. The AUTHENTICATION_ERROR of this row follows
         // from that.
         EXPECT_FALSE(uploads[0].header("Authorization").has_value());
         EXPECT_FALSE(t.service->find(t.alice, "foreign.bin").has_value());
       }},
      {"a file in a parent that is gone", false,
       [](auto& t, auto& api) {
         // The parent's id is real and was valid a moment ago. The failure must name the parent,
         // so that it is not mistaken for a problem with the file itself.
         const auto gone = t.folder_id(t.service->create_folder(t.alice, 0, "Gone"));
         t.service->trash(t.alice, t.numeric(gone));
         return api.create_item({.name = "x.txt",
                                 .item_type = ItemType::FILE,
                                 .parent_item_id = gone,
                                 .content_stream = std::make_shared<TextContentStream>("x")});
       },
       R::PARENT_ITEM_DELETED},
      {"an upload answered with two entries", false,
       [](auto& t, auto& api) {
         auto two = t.service->upload_file(t.alice, 0, "other.txt", "o");
         // The last argument lets the service handle the upload first and then replaces its
         // answer. The file really arrives, yet the reply with two entries does not tell which
         // item was created.
         t.service->add_fault(json_answer("POST", "/api/2.0/files/content", 201,
                                          {{"total_count", 2}, {"entries", {two, two}}},
                                          true));
         return api.create_item({.name = "two.txt",
                                 .item_type = ItemType::FILE,
                                 .parent_item_id = t.root(),
                                 .content_stream = std::make_shared<TextContentStream>("two")});
       },
       R::UNEXPECTED_ERROR,
       [](auto& t, const FSAPIResult& r) {
         // An answer that cannot be tied to one item must not be passed to the cloud monitor, even
         // though the request itself was accepted.
         EXPECT_TRUE(t.monitor.creates().empty());
         EXPECT_EQ(r.failure_source_fs_name(), "Quarn");
       }},
      {"a folder answered without an item", false,
       [](auto& t, auto& api) {
         // The status says created, but the body is an array and not an object. The row expects a
         // failed result, and an exception escaping from the parser would be reported by the loop.
         t.service->add_fault(json_answer("POST", "/2.0/folders", 201, json::array({1, 2})));
         return api.create_item({.name = "Odd", .item_type = ItemType::FOLDER, .parent_item_id = t.root()});
       },
       R::UNEXPECTED_ERROR},
      {"new version with If-Match", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "v.txt", "one"));
         return api.edit_item({.item_id = file,
                               .old_item_state = t.synced_state(file, "v.txt", data_sha1("one")),
                               .content_stream = std::make_shared<TextContentStream>("two"),
                               .name = "v.txt"});
       },
       R::NONE,
       [](auto& t, const FSAPIResult& r) {
         const auto uploads = t.requests_to("POST", "/api/2.0/files/");
         ASSERT_EQ(uploads.size(), 1u);
         // The header carries the checksum of the last synced state, "one", and not that of the
         // new content. This is how the service can tell that someone else changed the file in
         // between.
         EXPECT_EQ(uploads[0].header("If-Match"), data_sha1("one"));
         ASSERT_EQ(t.monitor.changes().size(), 1u);
         const auto change = t.monitor.changes()[0];
         EXPECT_EQ(change.changes.checksum, data_sha1("two"));
         EXPECT_EQ(change.changes.size, std::int64_t(3));
         EXPECT_TRUE(change.sequence_id.has_value());
         EXPECT_EQ(r.target_item_updated_fields()->sync_event_type(), SyncEventType::EDIT);
       }},
      {"412 while the service already holds the new content is success with that version", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "w.txt", "one"));
         // The synced state still says "one" while the service already has "two", the very text
         // being uploaded. The If-Match fails with a 412, but the wanted content is in place, so
         // the edit counts as done.
         t.service->upload_version(t.alice, t.numeric(file), "two");
         return api.edit_item({.item_id = file,
                               .old_item_state = t.synced_state(file, "w.txt", data_sha1("one")),
                               .content_stream = std::make_shared<TextContentStream>("two"),
                               .name = "w.txt"});
       },
       R::NONE,
       [](auto& t, const FSAPIResult&) {
         // The version found in the service is reported to the monitor like an upload of one's
         // own, so the cloud state moves on from "one".
         ASSERT_EQ(t.monitor.changes().size(), 1u);
         EXPECT_EQ(t.monitor.changes()[0].changes.checksum, data_sha1("two"));
       }},
      {"412 while the service holds other content", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "y.txt", "one"));
         // Differs from both the synced "one" and the new "two". Here the 412 is a real conflict,
         // so the monitor must hear nothing and the other user's text must not be taken for ours.
         t.service->upload_version(t.alice, t.numeric(file), "bob's");
         return api.edit_item({.item_id = file,
                               .old_item_state = t.synced_state(file, "y.txt", data_sha1("one")),
                               .content_stream = std::make_shared<TextContentStream>("two"),
                               .name = "y.txt"});
       },
       R::VERSION_MISMATCH,
       [](auto& t, const FSAPIResult&) { EXPECT_TRUE(t.monitor.changes().empty()); }},
      {"equal checksums send nothing", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "z.txt", "same"));
         // The check wants an empty request list, so anything left from preparing the file has to
         // be dropped before the edit starts.
         t.service->clear_requests();
         return api.edit_item({.item_id = file,
                               .old_item_state = t.synced_state(file, "z.txt", data_sha1("same")),
                               .content_stream = std::make_shared<TextContentStream>("same"),
                               .name = "z.txt"});
       },
       R::NONE,
       [](auto& t, const FSAPIResult& r) {
         EXPECT_TRUE(t.service->requests().empty());
         EXPECT_EQ(r.target_item_updated_fields()->sync_event_type(), "");  // the no-op record
       }},
      {"a new version of a file whose checksum is a pseudo value sends no If-Match", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "p.txt", "one"));
         // The old checksum is built from a sequence number and not from the content. Sent as
         // If-Match it would not match the real hash and would block a valid edit, so the check
         // expects the header to be left out.
         return api.edit_item(
             {.item_id = file,
              .old_item_state = t.synced_state(file, "p.txt", QuarnNativeStateBuilder::build_pseudo_sha1_from_sequence_id(4)),
              .content_stream = std::make_shared<TextContentStream>("two"),
              .name = "p.txt"});
       },
       R::NONE,
       [](auto& t, const FSAPIResult&) {
         const auto uploads = t.requests_to("POST", "/api/2.0/files/");
         ASSERT_EQ(uploads.size(), 1u);
         EXPECT_FALSE(uploads[0].header("If-Match").has_value());
       }},
      {"rename after the service's name changed", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "r.txt", "r"));
         // The move is asked for with old name r.txt, but the service now says theirs.txt. The
         // pre-check has to notice this, as the PUT would otherwise overwrite the other user's
         // rename.
         t.service->rename(t.alice, t.numeric(file), "theirs.txt");
         return api.move_item({.item_id = file, .new_name = std::string("mine.txt"), .old_name = "r.txt"});
       },
       R::VERSION_MISMATCH,
       [](auto& t, const FSAPIResult& r) {
         // A rename is all that was asked for, so a changed name makes the whole operation stale
         // and the type is FULL. The next row, where the parent still matches, gives RENAME_ONLY.
         EXPECT_EQ(detail_text(r, "move_version_mismatch_type"), MoveVersionMismatchType::FULL);
         EXPECT_TRUE(t.requests_to("PUT", "/2.0/files/").empty());
       }},
      {"move plus rename where only the name changed", false,
       [](auto& t, auto& api) {
         const auto target = t.folder_id(t.service->create_folder(t.alice, 0, "Target"));
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "s.txt", "s"));
         // Just the name differs from what the move expects; the parent is still the root. The
         // detail tells the caller that the move part remains valid.
         t.service->rename(t.alice, t.numeric(file), "theirs2.txt");
         return api.move_item({.item_id = file,
                               .new_parent_id = ItemID(target),
                               .old_parent_id = ItemID(t.root()),
                               .new_name = std::string("mine2.txt"),
                               .old_name = "s.txt"});
       },
       R::VERSION_MISMATCH,
       [](auto&, const FSAPIResult& r) {
         EXPECT_EQ(detail_text(r, "move_version_mismatch_type"), MoveVersionMismatchType::RENAME_ONLY);
       }},
      {"move and rename with the pre-check's etag", false,
       [](auto& t, auto& api) {
         const auto target = t.folder_id(t.service->create_folder(t.alice, 0, "Into"));
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "t.txt", "t"));
         return api.move_item({.item_id = file,
                               .new_parent_id = ItemID(target),
                               .old_parent_id = ItemID(t.root()),
                               .new_name = std::string("u.txt"),
                               .old_name = "t.txt"});
       },
       R::NONE,
       [](auto& t, const FSAPIResult& r) {
         const auto puts = t.requests_to("PUT", "/2.0/files/");
         ASSERT_EQ(puts.size(), 1u);
         // The value is the etag read by the pre-check, so a change between that GET and this PUT
         // is refused by the service. A later row forces exactly that.
         EXPECT_TRUE(puts[0].header("If-Match").has_value());
         ASSERT_EQ(t.monitor.changes().size(), 1u);
         const auto change = t.monitor.changes()[0];
         EXPECT_EQ(change.changes.name, std::string("u.txt"));
         EXPECT_TRUE(change.changes.parent_native_id.has_value());
         // The monitor gets the owner as text, so the numeric user id is converted before the
         // comparison.
         EXPECT_EQ(change.changes.owner_id, std::to_string(t.alice));
         EXPECT_TRUE(t.service->find(t.alice, "Into/u.txt").has_value());
         EXPECT_EQ(r.target_item_updated_fields()->sync_event_type(), SyncEventType::MOVE);
       }},
      {"an item without parent information in the pre-check sits in the root folder", false,
       [](auto& t, auto& api) {
         const auto target = t.folder_id(t.service->create_folder(t.alice, 0, "Under"));
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "np.txt", "n"));
         // This answer has no parent field. If the gap were read as an unknown or different
         // parent, the comparison with the old parent would fail and the move would end in
         // VERSION_MISMATCH.
         t.service->add_fault(json_answer("GET", "/2.0/files/" + file.quarn_id, 200,
                                          {{"type", "file"}, {"id", file.quarn_id}, {"name", "np.txt"}, {"etag", "0"}}));
         return api.move_item({.item_id = file, .new_parent_id = ItemID(target), .old_parent_id = ItemID(t.root())});
       },
       R::NONE,
       [](auto& t, const FSAPIResult&) { EXPECT_TRUE(t.service->find(t.alice, "Under/np.txt").has_value()); }},
      {"an etag that no longer matches at the PUT", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "e.txt", "e"));
         // Holds back the answer to the pre-check, which opens a window between the check and the
         // PUT in which the file can be changed.
         FaultRule hold;
         hold.method = "GET";
         hold.path = "/2.0/files/" + file.quarn_id;
         hold.hold = true;
         t.service->add_fault(hold);
         // The move blocks while its pre-check answer is held, so it needs its own thread for this
         // one to change the file and then release the answer.
         auto moving = std::async(std::launch::async, [&] {
           return api.move_item({.item_id = file, .new_name = std::string("f.txt"), .old_name = "e.txt"});
         });
         // The new version may be uploaded only after the pre-check has been answered with the old
         // etag. Done earlier, the check would see the new etag and the PUT would succeed.
         EXPECT_TRUE(testing::wait_until([&] { return t.service->held_answers() == 1; }));
         t.service->upload_version(t.alice, t.numeric(file), "newer");  // a new etag after the check
         t.service->release_held_answers();
         return moving.get();
       },
       R::TRANSIENT_ERROR,
       [](auto& t, const FSAPIResult&) {
         // One PUT was sent and refused, and the move did not repeat it by itself. The file still
         // has its old name, so a later attempt can start again from a new check.
         EXPECT_EQ(t.requests_to("PUT", "/2.0/files/").size(), 1u);
         EXPECT_TRUE(t.service->find(t.alice, "e.txt").has_value());
       }},
      {"delete with If-Match", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "d.txt", "d"));
         return api.delete_item({.item_id = file, .old_item_state = t.synced_state(file, "d.txt", data_sha1("d"))});
       },
       R::NONE,
       [](auto& t, const FSAPIResult& r) {
         const auto deletes = t.requests_to("DELETE", "/2.0/files/");
         ASSERT_EQ(deletes.size(), 1u);
         EXPECT_EQ(deletes[0].header("If-Match"), data_sha1("d"));
         EXPECT_FALSE(t.service->find(t.alice, "d.txt").has_value());
         ASSERT_EQ(t.monitor.changes().size(), 1u);
         // The monitor has no separate record for deletions here: a delete arrives as a change
         // whose is_deleted is set.
         EXPECT_EQ(t.monitor.changes()[0].changes.is_deleted, true);
         EXPECT_EQ(r.target_item_updated_fields()->sync_event_type(), SyncEventType::DELETE);
       }},
      {"delete of a file someone changed meanwhile", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "k.txt", "k"));
         // The delete still carries the checksum of "k", so the service must refuse it. Without
         // the condition the newer version would be lost.
         t.service->upload_version(t.alice, t.numeric(file), "kept");
         return api.delete_item({.item_id = file, .old_item_state = t.synced_state(file, "k.txt", data_sha1("k"))});
       },
       R::VERSION_MISMATCH,
       [](auto& t, const FSAPIResult&) {
         EXPECT_TRUE(t.service->find(t.alice, "k.txt").has_value()) << "the newer version was trashed";
         EXPECT_TRUE(t.monitor.changes().empty());
       }},
      {"delete of a file whose checksum is a pseudo value", false,
       [](auto& t, auto& api) {
         const auto file = t.file_id(t.service->upload_file(t.alice, 0, "q.txt", "q"));
         // As with the edit above, a checksum made from a sequence number cannot serve as a
         // condition, so the delete goes out without If-Match.
         return api.delete_item(
             {.item_id = file,
              .old_item_state = t.synced_state(file, "q.txt", QuarnNativeStateBuilder::build_pseudo_sha1_from_sequence_id(2))});
       },
       R::NONE,
       [](auto& t, const FSAPIResult&) {
         const auto deletes = t.requests_to("DELETE", "/2.0/files/");
         ASSERT_EQ(deletes.size(), 1u);
         EXPECT_FALSE(deletes[0].header("If-Match").has_value());
       }},
      {"a top-level delete ends every key it began", false,
       [](auto& t, auto& api) {
         const auto folder = t.folder_id(t.service->create_folder(t.alice, 0, "Top"));
         const auto inner = t.file_id(t.service->upload_file(t.alice, t.numeric(folder), "in.txt", "i"));
         // The set names the folder and the file in it, because deleting the folder removes both.
         // A transaction key is begun for each item, and every one of them has to be ended.
         return api.delete_item({.item_id = folder,
                                 .old_item_state = t.synced_state(folder, "Top"),
                                 .items_to_delete_for_top_level_delete = std::set<ItemID>{folder, inner}});
       },
       R::NONE,
       [](auto& t, const FSAPIResult&) {
         // Two changes for one delete of the folder: one for the folder and one for in.txt.
         EXPECT_EQ(t.monitor.changes().size(), 2u);
         EXPECT_FALSE(t.service->find(t.alice, "Top").has_value());
       }},
  };

  // All rows work on the same service and account, so files and folders of earlier rows are still
  // there. Every row uses its own names, as a name taken twice in the root would change the
  // outcome.
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    metrics = std::make_shared<test_support::RecordingAppMetricSink>();
    set_app_metric_sink(metrics);
    service->clear_requests();
    service->clear_faults();
    monitor.clear();
    // A new API for each row, so what one has learned, such as an account that is out of space,
    // does not change how the next row uploads.
    QuarnFSSyncAPI& api = make_sync_api(row.force_preflight);
    // Filled inside the try block, so that the result can still be used after it.
    std::optional<FSAPIResult> ran;
    try {
      ran = row.run(*this, api);
    } catch (const std::exception& e) {
      // An exception counts as a failure of the row, since each operation is expected to report
      // through its result. The remaining rows still run, as there is no result to check here.
      ADD_FAILURE() << "the operation raised " << e.what();
      continue;
    }
    const FSAPIResult& result = *ran;
    EXPECT_EQ(result.failure_reason(), row.reason) << result.to_string();
    EXPECT_EQ(result.succeeded(), row.reason == R::NONE);
    // A key that stays in progress would mean that the operation ended without telling the
    // transaction about it, on success or on failure. Hence this is checked for every row that
    // returns a result.
    EXPECT_TRUE(activity.in_progress_items().empty()) << "a transaction key was left pending";
    if (!result.succeeded()) {
      EXPECT_EQ(result.failure_source_fs_name(), "Quarn");
    }
    if (row.check) row.check(*this, result);
    activity.clear_completed_and_canceled_items();
  }
  // Removes the global sink after the last row, so later tests do not record into it.
  set_app_metric_sink(nullptr);
}

// The blocks share one API and one uploaded file, and their order matters: the last one trashes
// the file, so the blocks that read it must come before.
TEST_F(QuarnFSSyncAPITest, DownloadStreams) {
  auto& api = make_sync_api();
  const json uploaded = service->upload_file(alice, 0, "dl.txt", "downloaded bytes");
  const QuarnItemID file = file_id(uploaded);
  const std::string version = uploaded["file_version"]["id"].get<std::string>();
  // Makes the file information with one field left out. The download address is built from the
  // given host, the file id and the version id, so a caller can point it at another host. The size
  // of 16 is the length of "downloaded bytes".
  auto info_without = [&](const std::string& host_url, const char* dropped) {
    json info = {{"type", "file"},
                 {"id", file.quarn_id},
                 {"sha1", data_sha1("downloaded bytes")},
                 {"size", 16},
                 {"is_package", false},
                 {"content_created_at", "2026-01-02T03:04:05Z"},
                 {"content_modified_at", "2026-02-03T04:05:06Z"},
                 {"download_url", host_url + "d/" + file.quarn_id + "/" + version}};
    info.erase(dropped);
    return json_answer("GET", "/2.0/files/" + file.quarn_id, 200, info);
  };

  {
    SCOPED_TRACE("content_created_at missing: the modification time stands for both");
    service->add_fault(info_without(service->base_url(), "content_created_at"));
    auto stream = api.get_content_stream(file, 11);
    // Getting the stream sends no request; the file information is fetched by start(). This
    // matters for a caller that creates a stream long before it is used.
    EXPECT_TRUE(requests_to("GET", "/2.0/files/").empty()) << "a stream asks nothing before it starts";
    stream->start();
    EXPECT_EQ(read_all(*stream), "downloaded bytes");
    // 2026-01-02 would have been the creation time, but it was left out, so both times must be
    // 2026-02-03T04:05:06Z.
    EXPECT_EQ(stream->content_created_at(), parse_to_timestamp("2026-02-03T04:05:06Z"));
    EXPECT_EQ(stream->content_updated_at(), parse_to_timestamp("2026-02-03T04:05:06Z"));
    EXPECT_EQ(stream->sha1(), data_sha1("downloaded bytes"));
    EXPECT_EQ(stream->expected_content_length(), 16u);
    EXPECT_EQ(stream->fs_adapter_id(), "quarn_3");
    stream->close();
  }
  {
    SCOPED_TRACE("a missing sha1 is UNEXPECTED_ERROR");
    service->add_fault(info_without(service->base_url(), "sha1"));
    auto stream = api.get_content_stream(file, 12);
    try {
      stream->start();
      // Reached only if start() did not throw. Without it, a stream that opened in spite of the
      // missing sha1 would let the test pass.
      ADD_FAILURE() << "the stream opened";
    } catch (const SyncContentStreamException& e) {
      EXPECT_EQ(e.fs_api_result()->failure_reason(), R::UNEXPECTED_ERROR);
    }
  }
  {
    SCOPED_TRACE("a download_url on a host that is not the service's gets no token");
    service->clear_requests();
    // "nothing" is not a field of the information, so erase() removes nothing and the answer is
    // complete. The host is then the single difference from a normal download.
    service->add_fault(info_without(localhost_url(""), "nothing"));
    auto stream = api.get_content_stream(file, 13);
    EXPECT_THROW(stream->start(), SyncContentStreamException);
    const auto downloads = requests_to("GET", "/d/");
    ASSERT_EQ(downloads.size(), 1u);
    // The foreign host is asked once but gets no Authorization header, the same rule as for the
    // upload_url. The stream then fails to open, as the exception above shows.
    EXPECT_FALSE(downloads[0].header("Authorization").has_value());
  }
  {
    SCOPED_TRACE("a file that is gone");
    // From here on the file information can no longer be fetched as usual, and the failure must
    // carry ITEM_DELETED and the name of the side, like the results of the other operations.
    service->trash(alice, numeric(file));
    auto stream = api.get_content_stream(file, 14);
    try {
      stream->start();
      ADD_FAILURE() << "the stream opened";
    } catch (const SyncContentStreamException& e) {
      EXPECT_EQ(e.fs_api_result()->failure_reason(), R::ITEM_DELETED);
      EXPECT_EQ(e.fs_api_result()->failure_source_fs_name(), "Quarn");
    }
  }
}

TEST_F(QuarnFSSyncAPITest, OwnerNamesAndOnlineCheck) {
  auto& api = make_sync_api();
  const auto folder = folder_id(service->create_folder(bob, 0, "Bob's"));
  service->collaborate(bob, numeric(folder), alice);
  // The same state is passed to both lookups below, so the different names come from what the
  // service can still tell and not from the state.
  auto state = synced_state(folder, "Bob's");
  EXPECT_EQ(api.get_owner_name(*state), "Bob");
  service->purge(bob, numeric(folder));
  // Once the folder is purged its owner's name cannot be looked up, and the call falls back to a
  // text with the number. It must neither throw nor return the earlier "Bob".
  EXPECT_EQ(api.get_owner_name(*state), "user 1");
  EXPECT_TRUE(api.is_fs_online());
}

// Through the engine's own executor: a create answered with an item the side cannot use fails the
// event, and the same executor thread goes on with the next event.
TEST_F(QuarnFSSyncAPITest, AnUnusableAnswerNeverEndsTheExecutorThread) {
  const json existing = service->create_folder(alice, 0, "Existing");
  // The service creates the folder and then answers with two entries, so the request has an effect
  // but the reply is unusable. The failure has to stay inside the event's result, as an exception
  // would end the thread that runs the events.
  service->add_fault(json_answer("POST", "/2.0/folders", 201, {{"total_count", 2}, {"entries", {existing, existing}}},
                                 /*after_handling=*/true));
  auto cloud = std::make_shared<Gen4QuarnFSSyncAPI>("quarn_3", make_server_api(), root(), oracle, transaction);
  test_support::EngineHarness engine(test_support::EngineHarness::Options{.quarn_sync_api = cloud});
  engine.start();
  engine.user_create(engine.local(), engine.local().add_folder(engine.local().root_id(), "First"));
  // The request is awaited first, because the list of keys in progress is also empty before the
  // event has begun. Waiting for the empty list alone could pass too early.
  ASSERT_TRUE(testing::wait_until([&] { return requests_to("POST", "/2.0/folders").size() == 1; }));
  // Shows that the failed create ended its key. After that, the second create tests whether the
  // thread is still running.
  ASSERT_TRUE(testing::wait_until([&] { return activity.in_progress_items().empty(); }));
  engine.user_create(engine.local(), engine.local().add_folder(engine.local().root_id(), "Second"));
  EXPECT_TRUE(testing::wait_until([&] { return service->find(alice, "Second").has_value(); }))
      << "the executor thread did not take the next event";
  // One create in the monitor, not two: the first event failed, so just "Second" is recorded.
  EXPECT_TRUE(testing::wait_until([&] { return monitor.creates().size() == 1; })) << "the create was not recorded";
  // Stopped before the last check, so that no event still running can change the list of keys
  // while it is read.
  engine.stop();
  EXPECT_TRUE(activity.in_progress_items().empty());
}

}  // namespace
}  // namespace quarn
