/*
 * Drives the metric store through its two database files. Records are added up in the live file;
 * retrieving moves that file aside as the outgoing one and returns its filtered rows;
 * notify_events_sent() deletes the outgoing file. A test that leaves out the last call plays a
 * failed upload, after which the same rows come back while new records gather in a fresh live
 * file. Other tests put the store under threads, a held lock, a corrupt file and missing write
 * permission.
 */
#include "remote_logging/metrics_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "remote_logging/metrics_filter.h"
#include "remote_logging/metrics_sender.h"
#include "remote_logging/metrics_test_fixture.h"
#include "support/log_capture.h"
#include "support/ordinary_user.h"

namespace quarn {
namespace {

using test_support::live_rows;
using test_support::MetricsTest;
using test_support::outgoing_rows;

// The base fixture is built before the store member, so the store finds its files in the temporary
// folder. Tests that replace the store or damage its files reset it first.
class MetricsStoreTest : public MetricsTest {
 protected:
  // The upload elements of the rows the store would send now.
  std::vector<nlohmann::json> elements() {
    std::vector<nlohmann::json> out;
    // This is not a plain read: with no outgoing file waiting, the call moves the live file aside,
    // so live_rows() is empty afterwards.
    for (const MetricRow& row : store->retrieve_metrics_and_filter_db()) out.push_back(payload_as_dict(row));
    return out;
  }
  // All timers made here share one hash, because only the value and the count differ, and so they
  // meet in one row.
  static MetricsAppEventModel timer(double value, std::int64_t count = 1) {
    return MetricsAppEventModel("LAT", "m", TSDBType::TIMER, count, {}, {{"value", value}});
  }

  std::unique_ptr<MetricsStore> store = std::make_unique<MetricsStore>();
};

TEST_F(MetricsStoreTest, CountersOfOneHashAddUpInOneRow) {
  for (int i = 0; i < 3; ++i) store->record_metric(MetricsAppEventModel("RUN", "app"));
  // The extra pair changes the hash, so this count of 5 gets its own row instead of raising the
  // first one to 8.
  store->record_metric(MetricsAppEventModel("RUN", "app", TSDBType::COUNTER, 5, {}, {{"other", "pair"}}));
  ASSERT_EQ(live_rows().size(), 2u);
  const auto sent = elements();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["value"], 3);
  EXPECT_EQ(sent[1]["value"], 5);
}

TEST_F(MetricsStoreTest, EveryRecordFromManyThreadsIsSentOnceWhileTheLiveFileMovesAside) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  // No record may be dropped for a busy lock here, however slow the machine.
  store.reset();
  // The argument bounds how long a record waits for the store's lock before it is dropped.
  store = std::make_unique<MetricsStore>(std::chrono::minutes(5));
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &finished] {
      for (int i = 0; i < kRecords; ++i) {
        // The ten slots give ten hashes that all threads share, so inserts and updates of the same
        // rows compete with each other and with the move.
        store->record_metric(MetricsAppEventModel("HOT", "m", TSDBType::COUNTER, 1, {}, {{"slot", (t + i) % 10}}));
      }
      // Raised after the thread's last record, so once the count reaches kThreads nothing more
      // will be recorded.
      ++finished;
    });
  }
  std::int64_t sent = 0;
  auto upload = [&] {
    // Records are merged into rows, so the counts are summed; the number of rows would say nothing
    // about lost records.
    for (const MetricRow& row : store->retrieve_metrics_and_filter_db()) sent += row.count;
    store->notify_events_sent();
  };
  while (finished.load() < kThreads) upload();
  for (std::thread& thread : threads) thread.join();
  // Records made after the loop's last pass are still in the live file. The pass before deleted
  // its outgoing file, so this one can move them: 8 * 200 = 1600 in all.
  upload();
  EXPECT_EQ(sent, kThreads * kRecords);
  EXPECT_TRUE(live_rows().empty());
}

// Holds the thread that logs a record whose template starts with `prefix` until released, so that
// a test can keep the store busy at a known step.
class HoldingHandler final : public log::Handler {
 public:
  explicit HoldingHandler(std::string prefix) : prefix_(std::move(prefix)) {}
  // Returns once a matching record is being held, which tells the test that the logging thread has
  // reached that step.
  void wait_until_holding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 protected:
  void emit(const log::LogRecord& record) override {
    // Other records leave before the mutex is touched, so threads that log something else are not
    // held up.
    if (!record.msg.starts_with(prefix_)) return;
    std::unique_lock lock(mutex_);
    holding_ = true;
    changed_.notify_all();
    // Waiting gives up mutex_, without which release() could never get in. released_ stays true,
    // so later matching records pass straight through.
    changed_.wait(lock, [&] { return released_; });
  }

 private:
  const std::string prefix_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// The live file moves aside under the store's lock: a record that meets it waits for the lock at
// most the store's bound, then is dropped (and said so), or is recorded once the lock is free.
TEST_F(MetricsStoreTest, ARecordWaitsForTheBusyStoreAtMostItsBound) {
  // The first pass uses a bound of 10 ms, the second one of 300000 ms, far longer than the hold
  // lasts.
  for (const bool dropped : {true, false}) {
    SCOPED_TRACE(dropped ? "a short bound" : "a long bound");
    store.reset();
    store = std::make_unique<MetricsStore>(dropped ? std::chrono::milliseconds(10) : std::chrono::milliseconds(300000));
    store->record_metric(MetricsAppEventModel("BEFORE", "m"));
    test_support::LogCapture capture;
    const auto holder = std::make_shared<HoldingHandler>("renaming ");
    log::logger_named("quarn_root").add_handler(holder);
    std::thread uploader([this] { store->retrieve_metrics_and_filter_db(); });
    // Without this wait the recorder might take the lock before the uploader does, and nothing
    // would be contended.
    holder->wait_until_holding();
    std::thread recorder([this] { store->record_metric(MetricsAppEventModel("DURING", "m")); });
    // Joining before the release proves that the record gave up while the lock was still held.
    // With the long bound the same join would block, so there it comes after the release.
    if (dropped) recorder.join();
    holder->release();
    uploader.join();
    if (!dropped) recorder.join();
    log::logger_named("quarn_root").remove_handler(holder);
    EXPECT_EQ(capture.contains("metric dropped because database locked: {m:sync.analytics.DURING}"), dropped);
    // BEFORE has moved to the outgoing file in both passes, so the live table holds DURING or
    // nothing.
    EXPECT_EQ(live_rows().size(), dropped ? 0u : 1u);
    // Deletes the outgoing file, so that the next pass has a live file to move aside again.
    store->notify_events_sent();
  }
}

TEST_F(MetricsStoreTest, TimersKeepTheMeanWeightedByTheirCounts) {
  struct Case {
    std::vector<std::pair<double, std::int64_t>> records;
    double mean;
  };
  // The second case gives (1 * 1 + 4 * 3) / (1 + 3) = 3.25, where a plain mean would give 2.5. The
  // third gives (2 * 2 + 5 * 1) / 3 = 3.
  const Case cases[] = {
      {{{1.0, 1}, {2.0, 1}, {3.0, 1}}, 2.0},
      {{{1.0, 1}, {4.0, 3}}, 3.25},
      {{{2.0, 2}, {5.0, 1}}, 3.0},
      {{{0.5, 1}}, 0.5},
  };
  for (const Case& c : cases) {
    // The cases share one hash, so a row left by the previous case would enter the next mean.
    AggregatedMetric::delete_all();
    for (const auto& [value, count] : c.records) store->record_metric(timer(value, count));
    const auto rows = live_rows();
    ASSERT_EQ(rows.size(), 1u);
    const nlohmann::json element = payload_as_dict(rows[0]);
    ASSERT_TRUE(element["value"].is_number()) << element.dump();
    EXPECT_DOUBLE_EQ(element["value"].get<double>(), c.mean) << element.dump();
  }
}

TEST_F(MetricsStoreTest, FreshRowsAreSentOnceTheLiveFileIsMovedAside) {
  store->record_metric(MetricsAppEventModel("A", "m"));
  ASSERT_EQ(elements().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(MetricsStore::outgoing_sys_path()));
  // While the outgoing file waits, new records go to the new live file only.
  store->record_metric(MetricsAppEventModel("B", "m"));
  store->record_metric(MetricsAppEventModel("A", "m"));
  ASSERT_EQ(elements().size(), 1u) << "the same outgoing rows again";
  // B and the second A: the A that waits in the outgoing file is not added to.
  EXPECT_EQ(live_rows().size(), 2u);
  store->notify_events_sent();
  EXPECT_FALSE(std::filesystem::exists(MetricsStore::outgoing_sys_path()));
  EXPECT_EQ(elements().size(), 2u);
}

TEST_F(MetricsStoreTest, PastTheLimitTheLeastUrgentRowsGiveWayToASummary) {
  // 250 application events, then one debug log: the debug log is the least urgent.
  for (int i = 0; i < 250; ++i) store->record_metric(MetricsAppEventModel("E" + std::to_string(i), "m"));
  store->record_metric(MetricsLogModel("DEBUG", "/src/a.cpp", 1, "d", "d"));
  const auto sent = elements();
  // Of 251 rows the limit keeps 250, and the summary is put in front of them, which makes 251
  // elements again.
  ASSERT_EQ(sent.size(), 251u);
  EXPECT_EQ(sent[0]["event_type"], "logged_fatal");
  EXPECT_EQ(sent[0]["message"], "Discarded 1 lower priority metrics");
  EXPECT_EQ(sent[0]["unformatted_message"], "Discarded {} lower priority metrics");
  EXPECT_EQ(sent[0]["tags"]["module"], "NONE");
  EXPECT_EQ(sent[0]["value"], 1);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i]["category"], "analytics") << i;
  EXPECT_EQ(sent[1]["event_type"], "E0") << "table order among equals";
  // The 251 stored rows are the 250 events and the debug log. The discarded row is held back from
  // the upload, not deleted; a stored summary would make 252.
  EXPECT_EQ(outgoing_rows().size(), 251u) << "the summary is stored nowhere";
}

TEST_F(MetricsStoreTest, RowsAWeekOldOrOlderStayHome) {
  const std::int64_t now = 1'700'000'000;
  const std::int64_t week = 7 * 24 * 3600;
  std::vector<MetricRow> rows;
  // The ages lie around the limit, with the current time passed in rather than read from a clock.
  // Each age doubles as the row's hash, so the kept list names the ages: one second under a week
  // stays, exactly a week goes.
  for (std::int64_t age : {std::int64_t{0}, std::int64_t{1}, week - 1, week, week + 1}) {
    rows.push_back(MetricRow{std::to_string(age), 6, now - age, "{}", 1});
  }
  std::vector<std::string> kept;
  for (const MetricRow& row : MetricsFilter::filter_events(rows, 250, now)) kept.push_back(row.aggregation_hash);
  EXPECT_EQ(kept, (std::vector<std::string>{"0", "1", std::to_string(week - 1)}));
}

TEST_F(MetricsStoreTest, AStaleOutgoingRowIsDeletedWithTheFileAfterTheUpload) {
  store->record_metric(MetricsAppEventModel("OLD", "m"));
  store->retrieve_metrics_and_filter_db();
  // 604800 seconds are seven days, so the waiting row reaches the age limit while it is in the
  // outgoing file.
  OutgoingAggregatedMetric::db()->update("UPDATE aggregated_metrics SET last_timestamp = last_timestamp - 604800");
  EXPECT_TRUE(store->retrieve_metrics_and_filter_db().empty());
  // The retrieval returned nothing, yet the file still holds the stale row; this call removes
  // both.
  store->notify_events_sent();
  EXPECT_FALSE(std::filesystem::exists(MetricsStore::outgoing_sys_path()));
}

TEST_F(MetricsStoreTest, ACorruptLiveFileIsRecreatedByTheNextRecord) {
  store->record_metric(MetricsAppEventModel("BEFORE", "m"));
  store.reset();
  // The store and the table's connection are closed before the overwrite, so the next record has
  // to open the damaged file anew.
  AggregatedMetric::close();
  const std::string live = MetricsStore::live_sys_path();
  {
    std::ofstream out(live, std::ios::binary | std::ios::trunc);
    out << std::string(8192, 'x');
  }
  test_support::LogCapture capture;
  store = std::make_unique<MetricsStore>();
  store->record_metric(MetricsAppEventModel("AFTER", "m"));
  const auto rows = live_rows();
  // BEFORE is lost with the damaged content; the record that met the damage is itself kept.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rows[0].payload)["event_type"], "AFTER");
  for (const auto& record : capture.records()) {
    if (record.level >= log::Level::WARNING) {
      EXPECT_TRUE(record.no_remote_log) << record.message;
    }
  }
}

// A folder nobody may write in, root included: a read-only file system mounted on it when running
// as root, else the folder's write permission taken away.
class UnwritableFolder {
 public:
  // Root is not stopped by permission bits, hence the read-only mount. Mounting can be refused
  // even to root, so callers must ask usable() first.
  explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() == 0) {
      mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k") == 0;
      usable_ = mounted_;
    } else {
      usable_ = ::chmod(folder_.c_str(), 0500) == 0;
    }
  }
  ~UnwritableFolder() { make_writable(); }
  bool usable() const { return usable_; }
  // May be called early and again by the destructor: clearing mounted_ keeps a second call from
  // unmounting something else. Detaching the mount uncovers the original folder.
  void make_writable() {
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
      mounted_ = false;
    } else if (::geteuid() != 0) {
      ::chmod(folder_.c_str(), 0700);
    }
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  bool usable_ = false;
};

TEST_F(MetricsStoreTest, AnUnwritableCacheFolderDropsRecordsWithoutFailing) {
  store.reset();
  AggregatedMetric::close();
  const std::filesystem::path folder = std::filesystem::path(MetricsStore::live_sys_path()).parent_path();
  // Starts from an empty folder, so that the store would have to create its file there and cannot
  // fall back on an existing one.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  UnwritableFolder unwritable(folder);
  if (!unwritable.usable()) GTEST_SKIP() << "cannot make a folder unwritable here";
  test_support::LogCapture capture;
  store = std::make_unique<MetricsStore>();
  EXPECT_NO_THROW(store->record_metric(MetricsAppEventModel("LOST", "m")));
  EXPECT_TRUE(capture.contains("dropped metric {m:sync.analytics.LOST} because database could not be initialized."));
  EXPECT_TRUE(store->retrieve_metrics_and_filter_db().empty());
  EXPECT_NO_THROW(store->notify_events_sent());
  unwritable.make_writable();
  // The same store object is used again, so a failed opening must not be remembered as final.
  store->record_metric(MetricsAppEventModel("KEPT", "m"));
  ASSERT_EQ(live_rows().size(), 1u) << "recording resumes once the folder is writable";
}

// An outgoing file that cannot be written is never read, so it is kept for a later attempt rather
// than deleted unsent.
TEST_F(MetricsStoreTest, AnOutgoingFileThatCannotBeWrittenIsKeptUnsent) {
  constexpr uid_t kNobody = 65534;
  store->record_metric(MetricsAppEventModel("KEPT", "m"));
  ASSERT_EQ(elements().size(), 1u);  // the live file moved aside; the upload did not go out
  const std::string outgoing = MetricsStore::outgoing_sys_path();
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  // The data folder sits directly inside the fixture's temporary folder, so its parent is the root
  // of everything the test owns.
  const std::filesystem::path private_root = std::filesystem::path(data_home).parent_path();
  // When running as root, the whole tree is handed to the ordinary user, so that the file's own
  // mode is what prevents writing. lchown changes links themselves, not their targets.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(private_root.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(private_root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
  }
  ASSERT_EQ(::chmod(outgoing.c_str(), 0444), 0);
  // The sender takes over the store, so store is null from here on and the test goes through
  // sender.store().
  MetricsSender sender(std::shared_ptr<MetricsStore>(std::move(store)));
  {
    test_support::AsOrdinaryUser user(kNobody);
    // AT_EACCESS asks for the effective user; by default the check would use the real one.
    if (::faccessat(AT_FDCWD, outgoing.c_str(), W_OK, AT_EACCESS) == 0) {
      GTEST_SKIP() << "permissions are not enforced for this user";
    }
    // An outgoing file that cannot be used is no failed upload: send() reports true and leaves the
    // file in place.
    EXPECT_TRUE(sender.send());
    EXPECT_TRUE(std::filesystem::exists(outgoing)) << "not deleted unsent";
  }
  ASSERT_EQ(::chmod(outgoing.c_str(), 0644), 0);
  std::vector<std::string> types;
  for (const MetricRow& row : sender.store().retrieve_metrics_and_filter_db()) {
    types.push_back(payload_as_dict(row)["event_type"].get<std::string>());
  }
  EXPECT_EQ(types, std::vector<std::string>{"KEPT"}) << "sent once it can be read";
}

}  // namespace
}  // namespace quarn
