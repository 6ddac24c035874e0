/*
 * Passes event and listing JSON on to one shared native-state builder. For an item event it first
 * works out what the builder needs to know of the event; for a listing it turns a web link into an
 * empty result. Lock items go through unchanged.
 */
#include "sync/adapter/quarn_olvec_native_state_source.h"

#include <utility>

#include "sync/preferences_manager.h"

namespace quarn {

QuarnOlvecNativeStateSource::QuarnOlvecNativeStateSource(std::shared_ptr<const QuarnNativeStateBuilder> builder,
                                                         UserIdSource user_id)
    : builder_(std::move(builder)), user_id_(std::move(user_id)) {
  // An empty function would throw when called, so the preference look-up takes its place.
  if (!user_id_) user_id_ = [] { return get_preference(PreferenceKey::USER_ID).text(); };
}

std::pair<NativeStatePtr, std::int64_t> QuarnOlvecNativeStateSource::build_native_state_from_quarn_item(
    const nlohmann::json& source, const QuarnItemOlvecEvent& event) const {
  // The user id is looked up for each event, so a changed sign-in counts from the next event on.
  const QuarnItemEventFacts facts{.item_is_removed_for_user = event.item_is_removed_for_user(user_id_()),
                                  .event_type = event.event_type()};
  return builder_->build_native_state_from_quarn_item(source, facts);
}

NativeStatePtr QuarnOlvecNativeStateSource::build_native_state_from_lock_item(const nlohmann::json& lock_item,
                                                                              std::string_view lock_event_type) const {
  return builder_->build_native_state_from_lock_item(lock_item, lock_event_type);
}

std::pair<NativeStatePtr, std::int64_t> QuarnListingNativeStateBuilderSource::build_native_state_from_listed_item(
    const nlohmann::json& item) const {
  try {
    return builder_->build_native_state_from_quarn_item(item);
  } catch (const WebLinkItemError&) {
    // A null state with sequence id 0 stands for a skipped web link; other exceptions reach the
    // caller.
    return {nullptr, 0};
  }
}

}  // namespace quarn
