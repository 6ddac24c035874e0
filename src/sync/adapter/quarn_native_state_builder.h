// Cloud native states from what the service sends: an item dictionary (a listing entry, an event's
// source, an operation's answer) or the source of a lock event.
//
// An unusable item raises `QuarnAPIFailure` (`WebLinkItemError` for a web link) after logging the
// reason at ERROR; nothing of a half-built state is kept. An item for the root folder (the root's
// state is the builder's own, `root_native_state`) and an item that names itself as its parent are
// unusable. A live item without a parent is hung
// under the parent id "-1" with an error logged; a file without a checksum gets the pseudo
// checksum "SEQ" + its sequence id (consumers treat it as unknown content, never as a mismatch) and
// records the metric OLVEC_MISSING_SHA1.
//
// `QuarnNativeStateBuilder` serves the drive mode's cloud scanner and the cloud sync operations;
// `Gen4QuarnNativeStateBuilder` (the mirror mode's cloud scanner) also counts an item whose
// `synced` field is false as deleted. Builders hold only constants; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sync/adapter/quarn_native_state.h"

namespace quarn {

// What the builder needs of an event-feed item event.
struct QuarnItemEventFacts {
  bool item_is_removed_for_user = false;
  std::string event_type;
};

// The syncability of a cloud item from its name and type.
using QuarnSyncabilityRule = std::function<SyncabilityValue(std::string_view name, ItemType item_type)>;
// Every item SYNCABLE (reason SYNCABLE).
QuarnSyncabilityRule all_items_syncable_quarn_rule();
// The syncability rules of cloud items (`syncability_of_quarn_item`): the builders' default.
QuarnSyncabilityRule quarn_syncability_rule();

class QuarnNativeStateBuilder {
 public:
  explicit QuarnNativeStateBuilder(QuarnNativeID root_native_id,
                                   QuarnSyncabilityRule syncability_rule = quarn_syncability_rule());
  virtual ~QuarnNativeStateBuilder() = default;

  const QuarnNativeID& root_native_id() const { return root_native_id_; }
  // A syncable folder with the root's native id, no parent, owner "0", empty name and checksum,
  // size 0, not deleted, no lock.
  std::shared_ptr<const QuarnNativeState> root_native_state() const;
  // Only the root may be asked (assertion "only getting root_native_id is supported").
  std::shared_ptr<const QuarnNativeState> native_state(const QuarnNativeID& native_id,
                                                       const std::optional<QuarnNativeID>& parent_native_id) const;

  // (state, sequence id).
  std::pair<std::shared_ptr<const QuarnNativeState>, std::int64_t> build_native_state_from_quarn_item(
      const nlohmann::json& quarn_item, const std::optional<QuarnItemEventFacts>& quarn_item_olvec_event = {}) const;
  // A state carrying only the file's native id (none when the item names no file) and the lock.
  std::shared_ptr<const QuarnNativeState> build_native_state_from_lock_item(const nlohmann::json& lock_item,
                                                                            std::string_view lock_event_type) const;

  static std::string build_pseudo_sha1_from_sequence_id(std::int64_t sequence_id);
  static bool is_pseudo_sha1_from_sequence_id(const std::optional<std::string>& sha1);

 protected:
  // Step one of the deletion test; the mirror mode's builder adds the `synced` field.
  virtual bool item_is_deleted(const nlohmann::json& quarn_item,
                               const std::optional<QuarnItemEventFacts>& quarn_item_olvec_event) const;

 private:
  QuarnNativeID root_native_id_;
  std::string root_raw_id_;
  QuarnSyncabilityRule syncability_rule_;
};

class Gen4QuarnNativeStateBuilder : public QuarnNativeStateBuilder {
 public:
  using QuarnNativeStateBuilder::QuarnNativeStateBuilder;

 protected:
  bool item_is_deleted(const nlohmann::json& quarn_item,
                       const std::optional<QuarnItemEventFacts>& quarn_item_olvec_event) const override;
};

}  // namespace quarn
