// For the tests of the drive mode's cloud scanner and its folder listings: the loopback service over
// real HTTPS with the drive mode's facade, a real "monitor_state.db" with its recent-event cache on
// an injected clock, and a shadow (a real FSShadow under a mutex) that the test fills.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/quarn_native_state_samples.h"
#include "support/recording_app_metric_sink.h"
#include "support/temp_dir.h"
#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/adapter/quarn_native_state_row_codec.h"
#include "sync/adapter/quarn_olvec_native_state_source.h"
#include "sync/core/fs_shadow.h"
#include "sync/monitor/quarn/quarn_monitor_state_store/quarn_monitor_state_store.h"
#include "sync/scanner/quarn/feed_fixture.h"
#include "sync/scanner/quarn/morvik/quarn_folder_scan_buffer_collection.h"
#include "sync/scanner/quarn/morvik/recent_olvec_event_cache.h"
#include "table_schemas/control_event.h"
#include "table_schemas/persistent_state.h"
#include "table_schemas/quarn_monitor_state.h"
#include "util/app_metric_sink.h"

namespace quarn::test_support {

// The cloud monitor's shadow as a test holds it; any thread.
class TestShadow {
 public:
  // The root folder "0" goes in first, the one item put here without a parent, so that a test can
  // hang its own items under it straight away.
  TestShadow() { put(QuarnNativeID("0", int{QuarnNativeItemType::FOLDER}), std::nullopt, ""); }

  // A live item under `parent` (none: the root).
  void put(const QuarnNativeID& id, const std::optional<QuarnNativeID>& parent, const std::string& name) {
    // The item type in the id settles three fields at once: a folder gets size 0 and no checksum,
    // anything else becomes a file of size 1 with checksum "abc".
    const bool folder = id.native_item_type == int{QuarnNativeItemType::FOLDER};
    auto state = QuarnNativeState::make({.native_id = id,
                                         .item_type = folder ? ItemType::FOLDER : ItemType::FILE,
                                         .parent_native_id = parent,
                                         .name = name,
                                         .size = folder ? 0 : 1,
                                         .is_deleted = false,
                                         .syncability = SyncabilityValue(ItemSyncability::SYNCABLE),
                                         .checksum = folder ? std::nullopt : std::optional<std::string>("abc"),
                                         .owner_id = "u1"});
    // The state is built before the lock is taken, so the mutex covers just the change to the
    // shadow.
    std::lock_guard lock(mutex_);
    shadow_.update_with_native_state(std::move(state));
  }
  NativeStatePtr get(const NativeID& id) const {
    std::lock_guard lock(mutex_);
    return shadow_.get_native_state(id);
  }
  // Copies the ids out under the lock instead of handing back anything that points into the
  // shadow. A later get() on one of them locks again, so the two calls together are not one
  // snapshot: a put() may come between them.
  std::vector<NativeID> children(const NativeID& id) const {
    std::lock_guard lock(mutex_);
    std::vector<NativeID> ids;
    for (const auto& child : shadow_.children(id)) ids.push_back(child->native_id());
    return ids;
  }

 private:
  mutable std::mutex mutex_;
  FSShadow shadow_;
};

// A test fills shadow_ and, where it needs to, replaces recent_cache_ or sequence_ids_ first, and
// then calls make_collection(), which takes over whatever these members hold at that moment. A
// replacement made afterwards does not reach a collection that already exists.
class MorvikScanTest : public FeedServiceTest {
 protected:
  void SetUp() override {
    // Must run first: the service, whose port is read below, belongs to the base fixture.
    FeedServiceTest::SetUp();
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    options.clock = network_clock;
    // A constant in place of random numbers makes whatever the network layer derives from them the
    // same in each run.
    options.random = [] { return 0.5; };
    // The port is known only once the service runs, so this entry is put together here and cannot
    // be a constant.
    options.token_hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", service->port())};
    api = std::make_shared<QuarnServerAPI>([] {}, [](const std::string&) {}, false,
                                           QuarnServerAPIOptions{.session = std::make_shared<FixedToken>(token),
                                                                 .network = std::make_shared<NetworkLayer>(options),
                                                                 .mode = &QuarnServerAPIMode::drive()});
    DBModel::init((dir_ / "sync.db").string(),
                  {&ControlEventCurrentVersion::model_class(), &PersistentState::model_class()});
    store_ = std::make_unique<QuarnMonitorStateStore>((dir_ / "monitor_state.db").string(),
                                                      std::make_shared<QuarnNativeStateTableCodec>());
    // Needs store_ to exist, as the codec comes from it. The time bound is 300 seconds, and the
    // clock reads cache_now_ at each call, so a test moves time by changing that member.
    recent_cache_ = std::make_shared<RecentOlvecEventCache>(store_->codec(), 300.0, [this] { return cache_now_; });
    sink_ = std::make_shared<RecordingAppMetricSink>();
    // The sink is installed for the whole process, which is why TearDown has to put it back to
    // null.
    set_app_metric_sink(sink_);
  }
  void TearDown() override {
    // The order matters: the collection goes before the cache it shares, the cache before the
    // store whose codec it was given, and the databases are closed only when none of these objects
    // is left to use them.
    collection_.reset();
    recent_cache_.reset();
    store_.reset();
    set_app_metric_sink(nullptr);
    QuarnMonitorStateDBModel::close();
    DBModel::close();
    FeedServiceTest::TearDown();
  }

  std::shared_ptr<const QuarnNativeStateBuilder> builder() const {
    return std::make_shared<QuarnNativeStateBuilder>(cloud_folder_id("0"));
  }
  // Both callbacks go to shadow_ on each call, so a put() made after the collection exists is seen
  // by its next lookup.
  FolderScanShadow folder_scan_shadow() {
    return {.native_state = [this](const NativeID& id) { return shadow_.get(id); },
            .child_native_ids = [this](const NativeID& id) { return shadow_.children(id); }};
  }
  QuarnFolderScanBufferCollection& make_collection() {
    // The assignment destroys the collection of an earlier call, and a reference returned by that
    // call is then invalid. The collection gets a bare pointer to the sequence id map, so after
    // forget_sequence_ids() an older collection must not be used again.
    collection_ = std::make_unique<QuarnFolderScanBufferCollection>(QuarnFolderScanBufferContext{
        .shadow = folder_scan_shadow(),
        .native_states = std::make_shared<QuarnListingNativeStateBuilderSource>(builder()),
        .api = api,
        .sequence_ids = sequence_ids_.get(),
        .recent_cache = recent_cache_,
        .adapter_name = "Quarn",
    });
    return *collection_;
  }
  // Everything the collection hands out until no listing is left.
  std::vector<QuarnScannedItemPtr> drain(QuarnFolderScanBufferCollection& collection, int limit = 20000) {
    std::vector<QuarnScannedItemPtr> out;
    // A call may bring no item while a listing is still under way, so an empty result is skipped
    // and not taken for the end. The limit counts calls, not items, and keeps a listing that never
    // ends from hanging the test.
    for (int i = 0; i < limit && collection.is_active(); ++i) {
      const auto result = collection.get_next_scanned_item();
      if (result.item) out.push_back(result.item);
    }
    EXPECT_FALSE(collection.is_active()) << "the listings did not end";
    return out;
  }
  static std::vector<std::string> names_of(const std::vector<QuarnScannedItemPtr>& items) {
    std::vector<std::string> names;
    for (const auto& item : items) {
      // A deleted item has a null native state, so reading its name would dereference null.
      if (item->is_deleted_state()) continue;
      names.push_back(item->native_state()->name());
    }
    return names;
  }
  static std::vector<std::string> deleted_ids(const std::vector<QuarnScannedItemPtr>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) {
      if (item->is_deleted_state()) ids.push_back(item->quarn_native_id().quarn_id);
    }
    return ids;
  }
  // The next collection starts from no known sequence ids.
  void forget_sequence_ids() { sequence_ids_ = std::make_unique<NativeIDToSequenceIDMap>(); }
  std::size_t metrics_named(std::string_view type) const {
    std::size_t n = 0;
    for (const auto& m : sink_->metrics()) n += m.metric_type == type;
    return n;
  }
  std::vector<AppMetric> metrics_of(std::string_view type) const {
    std::vector<AppMetric> found;
    for (const auto& m : sink_->metrics()) {
      if (m.metric_type == type) found.push_back(m);
    }
    return found;
  }
  // Counts requests, not listings: a folder read in three pages adds three, and refused requests
  // count too. The count runs from the last clear_requests().
  std::size_t listing_requests(const std::string& folder_id) const {
    return requests_to("/2.0/folders/" + folder_id + "/items").size();
  }
  static std::string id_of(const nlohmann::json& item) { return item["id"].get<std::string>(); }
  // The service's own calls take ids as numbers while its JSON holds them as strings, hence the
  // conversion.
  static local_service::Id number_of(const nlohmann::json& item) { return std::stoll(id_of(item)); }
  // Asks the service for the current value, so that a test can build ids just above or equal to
  // it. The answer may hold it as a string or as a number, and both are accepted.
  std::int64_t sequence_id_of(const std::string& file_id) {
    const auto info = api->get_file_info(file_id, {"sequence_id"}).quarn_item_json();
    const auto& value = info["sequence_id"];
    return value.is_string() ? std::stoll(value.get<std::string>()) : value.get<std::int64_t>();
  }

  quarn::testing::TempDir dir_;
  std::unique_ptr<QuarnMonitorStateStore> store_;
  double cache_now_ = 1000.0;
  std::shared_ptr<RecentOlvecEventCache> recent_cache_;
  std::unique_ptr<NativeIDToSequenceIDMap> sequence_ids_ = std::make_unique<NativeIDToSequenceIDMap>();
  TestShadow shadow_;
  std::shared_ptr<RecordingAppMetricSink> sink_;
  std::unique_ptr<QuarnFolderScanBufferCollection> collection_;
};

}  // namespace quarn::test_support
