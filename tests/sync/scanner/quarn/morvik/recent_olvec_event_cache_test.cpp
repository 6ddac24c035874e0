// The drive mode's recent-event cache on a real "monitor_state.db": its time bound on an injected
// monotonic clock, which item a store keeps, eviction in storing order, and the age an entry keeps
// across a restart through the state store's persisting transaction.
#include "sync/scanner/quarn/morvik/recent_olvec_event_cache.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/quarn_native_state_samples.h"
#include "support/temp_dir.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"
#include "table_schemas/quarn_monitor_state.h"

namespace quarn {
namespace {

using test_support::cloud_file_id;
using test_support::cloud_folder_id;
using test_support::cloud_item;

class RecentOlvecEventCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { open_store(); }
  void TearDown() override {
    cache_.reset();
    store_.reset();
    QuarnMonitorStateDBModel::close();
  }

  // Opens the store (and a cache over it, its clock at `now_`), as a start of the program does.
  void open_store() {
    store_ = std::make_unique<QuarnMonitorStateStore>((dir_ / "monitor_state.db").string(),
                                                      std::make_shared<QuarnNativeStateTableCodec>());
    cache_ = std::make_shared<RecentOlvecEventCache>(store_->codec(), 300.0, [this] { return now_; });
    std::weak_ptr<RecentOlvecEventCache> cache = cache_;
    store_->set_recent_event_cache_writer({.is_dirty = [cache] { return cache.lock()->is_dirty(); },
                                           .persist_to_db = [cache] { cache.lock()->persist_to_db(); }});
  }
  void restart(double clock_after_restart) {
    cache_.reset();
    store_.reset();
    QuarnMonitorStateDBModel::close();
    now_ = clock_after_restart;
    open_store();
  }
  std::int64_t stored_rows() const {
    return QuarnMonitorStateDBModel::db()->fetch_all("SELECT COUNT(*) FROM recent_olvec_item").front()[0].as_int64();
  }

  quarn::testing::TempDir dir_;
  double now_ = 1000.0;
  std::unique_ptr<QuarnMonitorStateStore> store_;
  std::shared_ptr<RecentOlvecEventCache> cache_;
};

TEST_F(RecentOlvecEventCacheTest, AnEntryIsRecentForItsTimeBoundOnly) {
  const auto id = cloud_file_id("F");
  cache_->store(id, cloud_item(id, 7, "f.txt"));
  now_ += 299.9;
  ASSERT_TRUE(cache_->look_up(id));
  EXPECT_EQ(cache_->look_up(id)->sequence_id(), 7);
  now_ += 0.1;
  EXPECT_EQ(cache_->look_up(id), nullptr) << "an entry 300 s old is stale";
  EXPECT_EQ(cache_->look_up(cloud_file_id("other")), nullptr);
}

TEST_F(RecentOlvecEventCacheTest, OnlyAHigherSequenceIdReplacesAnEntryAndMovesItToTheEnd) {
  const auto a = cloud_file_id("A");
  const auto b = cloud_file_id("B");
  struct Case {
    const char* name;
    std::optional<std::int64_t> sequence_id;
    std::string expected_name;
  };
  const std::vector<Case> cases = {
      {"a lower sequence id", 5, "first"},
      {"the same sequence id", 7, "first"},
      {"no sequence id", std::nullopt, "first"},
      {"a higher sequence id", 8, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecentOlvecEventCache cache(store_->codec(), 300.0, [this] { return now_; });
    cache.store(a, cloud_item(a, 7, "first"));
    cache.store(a, cloud_item(a, c.sequence_id, "second"));
    ASSERT_TRUE(cache.look_up(a));
    EXPECT_EQ(cache.look_up(a)->native_state()->name(), c.expected_name);
  }

  // A replaced entry is stored anew: it outlives an entry stored after the one it replaced.
  cache_->store(a, cloud_item(a, 1, "a1"));
  now_ += 100;
  cache_->store(b, cloud_item(b, 1, "b1"));
  now_ += 100;
  cache_->store(a, cloud_item(a, 2, "a2"));
  now_ += 150;  // b is 250 s old, a 150 s
  cache_->store(cloud_file_id("C"), cloud_item(cloud_file_id("C"), 1, "c"));
  now_ += 60;  // b 310 s: evicted by the next store; a 210 s
  cache_->store(cloud_file_id("D"), cloud_item(cloud_file_id("D"), 1, "d"));
  EXPECT_EQ(cache_->look_up(b), nullptr);
  ASSERT_TRUE(cache_->look_up(a));
  EXPECT_EQ(cache_->look_up(a)->native_state()->name(), "a2");
  EXPECT_EQ(cache_->size(), 3u);
}

TEST_F(RecentOlvecEventCacheTest, AnEntrySavedAtTwoHundredSecondsExpiresAHundredSecondsAfterARestart) {
  const auto gone = cloud_file_id("gone");
  cache_->store(gone, cloud_item(gone, 1, "g"));
  now_ += 150;
  const auto id = cloud_folder_id("D");
  cache_->store(id, cloud_item(id, 12, "docs"));
  now_ += 200;  // "gone" is 350 s old, "docs" 200 s
  ASSERT_TRUE(store_->persist_monitor_state(std::string("pos")));
  EXPECT_EQ(stored_rows(), 1) << "the entry 350 s old was evicted as the cache was written";

  // The machine was off for a day; the monotonic clock started again from a small value.
  restart(50.0);
  ASSERT_EQ(cache_->size(), 1u);
  const auto loaded = cache_->look_up(id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sequence_id(), 12);
  EXPECT_EQ(loaded->native_state()->name(), "docs");
  EXPECT_EQ(loaded->native_state()->parent_native_id(), std::optional<NativeID>(cloud_folder_id("0")));
  EXPECT_FALSE(cache_->is_dirty());
  now_ += 99.9;
  EXPECT_TRUE(cache_->look_up(id));
  now_ += 0.1;
  EXPECT_EQ(cache_->look_up(id), nullptr);
}

TEST_F(RecentOlvecEventCacheTest, DeletingTheStoresDataKeepsTheCacheRows) {
  const auto id = cloud_file_id("F");
  cache_->store(id, cloud_item(id, 3, "f"));
  ASSERT_TRUE(store_->persist_monitor_state(std::string("pos")));
  store_->delete_all_data();
  EXPECT_EQ(stored_rows(), 1);
  // Nothing changed since: the next save does not write the cache again.
  EXPECT_FALSE(cache_->is_dirty());
}

}  // namespace
}  // namespace quarn
