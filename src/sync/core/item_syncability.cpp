/*
 * Maps each syncability text to its enum constant before a value is built, so merging only
 * compares member texts, not reasons.
 */
#include "sync/core/item_syncability.h"

#include "desktop_utils/errors.h"

namespace quarn {

namespace {

std::string_view member_of(std::string_view syncability) {
  for (std::string_view member : enum_values<ItemSyncability>()) {
    if (member == syncability) return member;  // the constant, so that the view never dangles
  }
  // Thrown inside the constructors' initializer lists, so a refused text leaves no object behind.
  throw ValueError(fmt::format("{} is not an ItemSyncability", syncability));
}

}  // namespace

SyncabilityValue::SyncabilityValue(std::string_view syncability) : value_(member_of(syncability)) {}

SyncabilityValue::SyncabilityValue(std::string_view syncability, std::string reason)
    : value_(member_of(syncability)), reason_(std::move(reason)) {}

SyncabilityValue ItemSyncability::initialize_with_reason(const SyncabilityValue& syncability, std::string reason) {
  return SyncabilityValue(syncability.value(), std::move(reason));
}

// Returns a reference to an argument: copy the result if a temporary was passed.
const SyncabilityValue& ItemSyncability::merge(const SyncabilityValue& first, const SyncabilityValue& second) {
  // `first` is tested before `second` at each level, so its reason survives a tie; IGNORABLE with
  // UNSUPPORTED yields `second`.
  if (first == UNSUPPORTED) return first;
  if (second == UNSUPPORTED) return second;
  if (first == IGNORABLE) return first;
  if (second == IGNORABLE) return second;
  return first;
}

}  // namespace quarn
