// The cloud native-state builder as the event feed's source of native states: a file or folder
// event's state and sequence id, and a lock event's partial state. Whether the event removes the
// item for the user is judged against the signed-in user (preference USER_ID), unless the source
// is given another user id look-up.
//
// Holds the builder by shared_ptr; any thread, as the builder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sync/adapter/quarn_native_state_builder.h"
#include "sync/scanner/quarn/gen4/quarn_tree_scan.h"
#include "sync/scanner/quarn/quarn_olvec_stream.h"

namespace quarn {

class QuarnOlvecNativeStateSource final : public OlvecNativeStateSource {
 public:
  using UserIdSource = std::function<std::optional<std::string>()>;

  // `user_id` none: the preference USER_ID.
  explicit QuarnOlvecNativeStateSource(std::shared_ptr<const QuarnNativeStateBuilder> builder,
                                       UserIdSource user_id = {});

  std::pair<NativeStatePtr, std::int64_t> build_native_state_from_quarn_item(
      const nlohmann::json& source, const QuarnItemOlvecEvent& event) const override;
  NativeStatePtr build_native_state_from_lock_item(const nlohmann::json& lock_item,
                                                   std::string_view lock_event_type) const override;

 private:
  std::shared_ptr<const QuarnNativeStateBuilder> builder_;
  UserIdSource user_id_;
};

// The cloud native-state builder as the full listing's source of native states: the root, and
// each listed item (a web link is skipped). Holds the builder by shared_ptr; any thread.
class QuarnListingNativeStateBuilderSource final : public QuarnListingNativeStateSource {
 public:
  explicit QuarnListingNativeStateBuilderSource(std::shared_ptr<const QuarnNativeStateBuilder> builder)
      : builder_(std::move(builder)) {}

  NativeStatePtr root_native_state() const override { return builder_->root_native_state(); }
  std::pair<NativeStatePtr, std::int64_t> build_native_state_from_listed_item(const nlohmann::json& item) const override;

 private:
  std::shared_ptr<const QuarnNativeStateBuilder> builder_;
};

}  // namespace quarn
