// For the tests of the cloud side's sync API and its folder removal: the loopback service over real
// HTTPS behind a real server API facade and network layer (the access token goes only to the
// configured service's hosts), a real executor activity behind the executor transaction, and a
// fake cloud monitor that records what the transaction tells it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "conf/configuration.h"
#include "desktop_utils/file_utils.h"
#include "oracle/oracle.h"
#include "support/api_test_support.h"
#include "sync/adapter/executor_activity.h"
#include "sync/adapter/executor_transaction.h"
#include "sync/core/adapter_id.h"
#include "sync/core/item_state.h"
#include "sync/core/quarn_server_api/quarn_server_api.h"
#include "sync/core/sync_content_stream.h"
#include "sync/preferences_manager.h"
#include "util/network/loopback_fixture.h"

namespace quarn::test_support {

// The cloud monitor as the transaction sees it: every change and create it is told of, in order.
class RecordingTransactionMonitor final : public ExecutorTransactionMonitor {
 public:
  struct Change {
    NativeID native_id;
    NativeStateChanges changes;
    std::optional<std::int64_t> sequence_id;
  };
  struct Create {
    NativeStatePtr native_state;
    std::optional<std::int64_t> sequence_id;
  };

  void modify_native_state_from_opposite(const NativeID& native_id, const NativeStateChanges& updated_fields,
                                         std::optional<std::int64_t> sequence_id) override {
    std::lock_guard lock(mutex_);
    changes_.push_back({native_id, updated_fields, sequence_id});
  }
  std::shared_ptr<const ItemState> create_native_state_from_opposite(NativeStatePtr native_state,
                                                                     std::optional<std::int64_t> sequence_id) override {
    std::lock_guard lock(mutex_);
    creates_.push_back({native_state, sequence_id});
    const NativeID id = native_state->native_id();
    const auto parent = native_state->parent_native_id();
    std::optional<ItemID> parent_id;
    if (parent) parent_id = ItemID(std::get<QuarnNativeID>(*parent));
    return native_state->to_item_state(ItemID(std::get<QuarnNativeID>(id)), parent_id);
  }
  std::vector<Change> changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  std::vector<Create> creates() const {
    std::lock_guard lock(mutex_);
    return creates_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    changes_.clear();
    creates_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Change> changes_;
  std::vector<Create> creates_;
};

// The content of a local file as the local side hands it over: bytes in memory with their SHA-1.
class TextContentStream final : public SyncContentStream {
 public:
  explicit TextContentStream(std::string text, std::int64_t seq_no = 1)
      : SyncContentStream(
            ItemID(LocalItemID(7)),
            [text, seq_no](const ItemID&) {
              return StreamableObjectResult{.stream = std::make_shared<StringStream>(text),
                                            .seq_no = seq_no,
                                            .adapter_id = "local_2",
                                            .content_created_at = 1700000000,
                                            .content_updated_at = 1700000100,
                                            .is_package = false,
                                            .sha1 = data_sha1(text)};
            },
            seq_no),
        size_(text.size()) {}
  std::optional<std::uint64_t> expected_content_length() override { return size_; }

 private:
  std::uint64_t size_;
};

// A fault that answers `method` `path` with `body` as JSON (`times` requests; negative: until
// cleared); with `after_handling` the request is carried out and only its answer replaced.
inline local_service::FaultRule json_answer(std::string method, std::string path, unsigned status,
                                            nlohmann::json body, bool after_handling = false, int times = 1) {
  local_service::FaultRule rule;
  rule.method = std::move(method);
  rule.path = std::move(path);
  rule.status = status;
  rule.body = body.dump();
  rule.content_type = "application/json";
  rule.after_handling = after_handling;
  rule.times = times;
  return rule;
}

class QuarnSyncAPITest : public LoopbackServiceTest {
 public:
  using LoopbackServiceTest::service;
  void SetUp() override {
    LoopbackServiceTest::SetUp();
    set_adapter_names({{"local_2", "Local"}, {"quarn_3", "Quarn"}});
    configure_service_addresses();
    NetworkLayerOptions options;
    options.session = std::make_shared<QuarnSession>(session_options());
    options.random = [] { return 0.5; };
    network = std::make_shared<NetworkLayer>(options);  // the token goes to the configured hosts only
    alice = service->user_id("alice@example.com");
    bob = service->add_user("bob@example.com", "bob-pw", "Bob");
    set_preference(PreferenceKey::USER_ID, std::to_string(alice));
    transaction = std::make_shared<ExecutorTransaction>(monitor, activity);
  }
  void TearDown() override {
    apis_.clear();
    LoopbackServiceTest::TearDown();
  }

  std::shared_ptr<QuarnServerAPI> make_server_api(bool force_preflight = false) {
    auto api = std::make_shared<QuarnServerAPI>(
        [] {}, [](const std::string&) {}, force_preflight,
        QuarnServerAPIOptions{.session = std::make_shared<FixedToken>(token),
                              .network = network,
                              .mode = &QuarnServerAPIMode::gen4()});
    apis_.push_back(api);
    return api;
  }

  // The cloud ids of a service item.
  static QuarnItemID file_id(const nlohmann::json& item) { return {item["id"].get<std::string>(), ItemType::FILE}; }
  static QuarnItemID folder_id(const nlohmann::json& item) {
    return {item["id"].get<std::string>(), ItemType::FOLDER};
  }
  static local_service::Id numeric(const QuarnItemID& id) { return std::stoll(id.quarn_id); }
  static QuarnItemID root() { return {"0", ItemType::FOLDER}; }

  // The last-synced state of a cloud item.
  static std::shared_ptr<const QuarnItemState> synced_state(const QuarnItemID& id, const std::string& name,
                                                           std::optional<std::string> checksum = std::nullopt,
                                                           const QuarnItemID& parent = root()) {
    QuarnItemStateFields fields;
    fields.item_id = id;
    fields.item_type = id.native_item_type == item_type_value(ItemType::FILE) ? ItemType::FILE : ItemType::FOLDER;
    fields.parent_item_id = parent;
    fields.name = name;
    fields.checksum = std::move(checksum);
    fields.owner_id = "1";
    return std::make_shared<const QuarnItemState>(fields);
  }

  std::vector<local_service::LoggedRequest> requests_to(const std::string& method, const std::string& path_prefix) const {
    std::vector<local_service::LoggedRequest> found;
    for (auto& r : service->requests()) {
      if (r.method == method && r.path.rfind(path_prefix, 0) == 0) found.push_back(r);
    }
    return found;
  }
  std::string localhost_url(const std::string& path) const {
    return fmt::format("https://localhost:{}/{}", service->port(), path);
  }

  std::shared_ptr<NetworkLayer> network;
  local_service::Id alice = 0;
  local_service::Id bob = 0;
  RecordingTransactionMonitor monitor;
  ExecutorActivity activity{"quarn_3"};
  std::shared_ptr<ExecutorTransaction> transaction;
  Oracle oracle;

 private:
  std::vector<std::shared_ptr<QuarnServerAPI>> apis_;
};

}  // namespace quarn::test_support
