/*
 * Translates between item ids and native ids, by a stateless conversion for the cloud and by a
 * table for the local side. The local table appends pairs to entries_ and finds them through three
 * indexes that hold positions in that vector. The two native indexes change together, while the
 * item index can drop an entry on its own, so a pair may stay reachable from one direction only.
 * Dropped entries stay in place until compaction, which keeps positions valid between steps. The
 * public methods that touch the entries take the mutex and call private helpers that expect it
 * held.
 */
#include "sync/monitor/native_id_item_id_mapper.h"

#include <fmt/format.h>

#include <variant>

#include "desktop_utils/errors.h"
#include "log/log.h"
#include "sync/core/native_state.h"

namespace quarn {

namespace {

const char* const kNotMapped = "Cannot clear item_id and native_id which are not mapped to one another";

// The methods that change the local map use this throwing form; its lookups test the variant
// themselves and answer none for a cloud id.
LocalItemID local_item_id(const ItemID& item_id) {
  const auto* local = std::get_if<LocalItemID>(&item_id);
  if (local == nullptr) throw ValueError(fmt::format("{} is not a local item id", item_id));
  return *local;
}

// The result refers into the caller's variant and is valid only as long as the argument is.
const LocalNativeID& local_native_id(const NativeID& native_id) {
  const auto* local = std::get_if<LocalNativeID>(&native_id);
  if (local == nullptr) throw ValueError(fmt::format("{} is not a local native id", native_id));
  return *local;
}

std::size_t item_hash(LocalItemID item_id) { return std::hash<std::int64_t>{}(item_id); }

// A stored entry and a lookup must hash alike: the entry's eight-bit kind widens back to the same
// int, provided the kind fits in eight bits. If the inode hashes to 10, kind 1 gives 10 * 31 + 1 =
// 311.
std::size_t inode_hash(std::uint64_t inode, int kind) {
  return std::hash<std::uint64_t>{}(inode) * 31U + static_cast<std::size_t>(kind);
}

// The cloud item id of a cloud native id and back; anything else is no cloud id.
std::optional<QuarnNativeID> quarn_id_of(const NativeID& native_id) {
  const auto* quarn = std::get_if<QuarnNativeID>(&native_id);
  return quarn ? std::optional<QuarnNativeID>(*quarn) : std::nullopt;
}
std::optional<QuarnNativeID> quarn_id_of(const ItemID& item_id) {
  const auto* quarn = std::get_if<QuarnItemID>(&item_id);
  return quarn ? std::optional<QuarnNativeID>(*quarn) : std::nullopt;
}

}  // namespace

// The result has the length and order of the input, duplicates included. Each id is looked up by
// its own call, so on the local side another thread may change the map between two of them.
std::vector<std::optional<ItemID>> NativeIDItemIDMapper::item_ids_for_native_ids(
    const std::vector<NativeID>& native_ids) const {
  std::vector<std::optional<ItemID>> item_ids;
  item_ids.reserve(native_ids.size());
  for (const NativeID& native_id : native_ids) item_ids.push_back(item_id_for_native_id(native_id));
  return item_ids;
}

std::optional<ItemID> NativeIDItemIDMapper::item_id_for_inode(std::uint64_t /*inode*/, int /*native_item_type*/) const {
  return std::nullopt;
}

// ---- Cloud

ItemID QuarnNativeIDItemIDMapper::generate_item_id_for_native_id(const NativeID& native_id) {
  // std::get throws std::bad_variant_access when the id is not a cloud one.
  return ItemID(std::get<QuarnNativeID>(native_id));
}

void QuarnNativeIDItemIDMapper::clear_item_id_and_native_id(const ItemID& item_id, const NativeID& native_id) {
  const auto item = quarn_id_of(item_id);
  // The test for none is needed because two empty optionals compare equal: without it, two local
  // ids would pass as a matching pair. With no stored pair to remove, the check is the whole
  // operation.
  if (!item || item != quarn_id_of(native_id)) throw ValueError(kNotMapped);
}

void QuarnNativeIDItemIDMapper::register_item_id_and_native_id_pair(const ItemID& item_id, const NativeID& native_id) {
  const auto item = quarn_id_of(item_id);
  if (!item || item != quarn_id_of(native_id)) throw ValueError("Cannot map non-identical ids to one another");
}

std::optional<ItemID> QuarnNativeIDItemIDMapper::item_id_for_native_id(const NativeID& native_id) const {
  const auto quarn = quarn_id_of(native_id);
  return quarn ? std::optional<ItemID>(*quarn) : std::nullopt;
}

std::optional<NativeID> QuarnNativeIDItemIDMapper::native_id_for_item_id(const ItemID& item_id) const {
  const auto quarn = quarn_id_of(item_id);
  return quarn ? std::optional<NativeID>(*quarn) : std::nullopt;
}

void QuarnNativeIDItemIDMapper::update_native_id_mapping(const NativeID&, const NativeID&) {
  throw NotImplementedError("Cloud native ids never change");
}

// ---- Local

LocalNativeID LocalNativeIDItemIDMapper::Entry::native_id() const {
  // The flag, not the value, tells whether a creation time exists, so a time of 0 stays distinct
  // from a missing one.
  return LocalNativeID{inode, kind, has_created ? std::optional<std::int64_t>(created) : std::nullopt};
}

// A missing creation time matches only another missing one; the times are compared only when both
// sides have one.
bool LocalNativeIDItemIDMapper::Entry::has_native_id(const LocalNativeID& id) const {
  return id.inode == inode && id.native_item_type == kind && id.content_created_at.has_value() == has_created &&
         (!has_created || *id.content_created_at == created);
}

// The index answers with a slot of its own, which position_at turns into a position in entries_.
// Slots can move when the index changes, so callers keep positions and not slots.
std::uint32_t LocalNativeIDItemIDMapper::find_by_item(LocalItemID item_id) const {
  const std::uint32_t slot =
      by_item_.find_slot(item_hash(item_id), [&](std::uint32_t p) { return entries_[p].item_id == item_id; });
  return slot == IndexTable::kNone ? IndexTable::kNone : by_item_.position_at(slot);
}

std::uint32_t LocalNativeIDItemIDMapper::find_by_native(const LocalNativeID& native_id) const {
  const std::uint32_t slot = by_native_.find_slot(native_id_hash(native_id),
                                                  [&](std::uint32_t p) { return entries_[p].has_native_id(native_id); });
  return slot == IndexTable::kNone ? IndexTable::kNone : by_native_.position_at(slot);
}

// The entry must still be in the item index. Its slot is searched by position, which singles out
// this entry, and its ids stay in entries_ because the hash callbacks read them.
void LocalNativeIDItemIDMapper::drop_from_items(std::uint32_t position) {
  const std::uint32_t slot =
      by_item_.find_slot(item_hash(entries_[position].item_id), [&](std::uint32_t p) { return p == position; });
  by_item_.erase_at(slot, [this](std::uint32_t p) { return item_hash(entries_[p].item_id); });
  entries_[position].in_items = false;
  release_if_unreachable(position);
}

// Removes the entry from the full native id index and the inode index together, as both must list
// the same positions.
void LocalNativeIDItemIDMapper::drop_from_natives(std::uint32_t position) {
  const std::uint32_t slot = by_native_.find_slot(native_id_hash(entries_[position].native_id()),
                                                  [&](std::uint32_t p) { return p == position; });
  by_native_.erase_at(slot, [this](std::uint32_t p) { return native_id_hash(entries_[p].native_id()); });
  const Entry& entry = entries_[position];
  // Several entries can share an inode and kind, so only the comparison by position finds the
  // right slot.
  const std::uint32_t inode_slot =
      by_inode_.find_slot(inode_hash(entry.inode, entry.kind), [&](std::uint32_t p) { return p == position; });
  by_inode_.erase_at(inode_slot, [this](std::uint32_t p) { return inode_hash(entries_[p].inode, entries_[p].kind); });
  entries_[position].in_natives = false;
  release_if_unreachable(position);
}

// Runs after a drop has cleared its flag. An entry is counted once, at the drop that clears its
// second flag; after the first it is still reachable the other way.
void LocalNativeIDItemIDMapper::release_if_unreachable(std::uint32_t position) {
  if (!entries_[position].in_items && !entries_[position].in_natives) ++unreachable_;
}

// Expects both ids to be absent from their indexes, which register_locked ensures by dropping
// earlier entries first.
void LocalNativeIDItemIDMapper::add_pair(LocalItemID item_id, const LocalNativeID& native_id) {
  const auto position = static_cast<std::uint32_t>(entries_.size());
  // The entry is stored before the indexes learn its position, because their callbacks read
  // entries_ at the positions they hold.
  entries_.push_back(Entry{item_id, native_id.inode, native_id.content_created_at.value_or(0),
                           static_cast<std::int8_t>(native_id.native_item_type),
                           native_id.content_created_at.has_value(), true, true});
  by_item_.insert(item_hash(item_id), position, [this](std::uint32_t p) { return item_hash(entries_[p].item_id); });
  by_native_.insert(native_id_hash(native_id), position,
                    [this](std::uint32_t p) { return native_id_hash(entries_[p].native_id()); });
  by_inode_.insert(inode_hash(native_id.inode, native_id.native_item_type), position,
                   [this](std::uint32_t p) { return inode_hash(entries_[p].inode, entries_[p].kind); });
}

// Moves the reachable entries together and rebuilds the indexes. This changes positions, so
// callers run it as their last step and use no earlier position afterwards.
void LocalNativeIDItemIDMapper::compact_if_sparse() {
  // Compaction needs at least 1024 unreachable entries that make up at least half of the vector:
  // 1024 of 2048 compacts, 1024 of 2049 does not. The cost of a rebuild is thus spread over many
  // drops.
  if (unreachable_ < 1024 || unreachable_ * 2 < entries_.size()) return;
  std::vector<Entry> kept;
  kept.reserve(entries_.size() - unreachable_);
  for (const Entry& entry : entries_) {
    if (entry.in_items || entry.in_natives) kept.push_back(entry);
  }
  entries_.swap(kept);
  unreachable_ = 0;
  std::vector<std::uint32_t> items;
  std::vector<std::uint32_t> natives;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    // An entry reachable in one direction only goes back into that direction's index alone, so
    // compaction does not change what a lookup finds.
    if (entries_[i].in_items) items.push_back(i);
    if (entries_[i].in_natives) natives.push_back(i);
  }
  by_item_.rebuild(items, [this](std::uint32_t p) { return item_hash(entries_[p].item_id); });
  by_native_.rebuild(natives, [this](std::uint32_t p) { return native_id_hash(entries_[p].native_id()); });
  by_inode_.rebuild(natives, [this](std::uint32_t p) { return inode_hash(entries_[p].inode, entries_[p].kind); });
}

// After (1, A) and then (1, B), item 1 leads to B while both A and B still lead to item 1. After
// (1, A) and then (2, A), A leads to 2 while item 1 still leads to A.
void LocalNativeIDItemIDMapper::register_locked(LocalItemID item_id, const LocalNativeID& native_id) {
  // An earlier entry of either id is overwritten in its own direction only.
  const std::uint32_t by_native = find_by_native(native_id);
  if (by_native != IndexTable::kNone) drop_from_natives(by_native);
  // The first drop moves no entries, so this search is unaffected by it. Registering an existing
  // pair again drops the same entry both ways and appends a fresh one.
  const std::uint32_t by_item = find_by_item(item_id);
  if (by_item != IndexTable::kNone) drop_from_items(by_item);
  add_pair(item_id, native_id);
  compact_if_sparse();
}

// Both directions are checked before anything is dropped, so a mismatch throws with the map
// unchanged. After (1, A) and then (1, B), clearing (1, A) fails because item 1 now leads to B.
void LocalNativeIDItemIDMapper::clear_locked(LocalItemID item_id, const LocalNativeID& native_id) {
  const std::uint32_t by_item = find_by_item(item_id);
  const std::uint32_t by_native = find_by_native(native_id);
  const bool agree = by_item != IndexTable::kNone && by_native != IndexTable::kNone &&
                     entries_[by_item].has_native_id(native_id) && entries_[by_native].item_id == item_id;
  if (!agree) {
    QLOG_DEBUG("Mismatch between expected native ids: ({}, {}) or item_ids: ({}, {})", native_id,
               by_item == IndexTable::kNone ? std::string("None") : to_string(entries_[by_item].native_id()), item_id,
               by_native == IndexTable::kNone ? std::string("None") : std::to_string(entries_[by_native].item_id));
    throw ValueError(kNotMapped);
  }
  drop_from_items(by_item);
  // The position found earlier still holds, since the drop before it only touched the item index
  // and a flag.
  drop_from_natives(by_native);
  compact_if_sparse();
}

ItemID LocalNativeIDItemIDMapper::generate_item_id_for_native_id(const NativeID& native_id) {
  const LocalNativeID& local = local_native_id(native_id);
  std::lock_guard lock(mutex_);
  // The check comes before a number is drawn, so a refused call uses up no item id. It shares one
  // lock with the registration, so no other thread can map the native id in between.
  if (find_by_native(local) != IndexTable::kNone) {
    throw ValueError("Cannot generate an item_id for a native_id that is already mapped");
  }
  const LocalItemID item_id = item_id_generator_.get_next_sequence_id();
  register_locked(item_id, local);
  return ItemID(item_id);
}

void LocalNativeIDItemIDMapper::clear_item_id_and_native_id(const ItemID& item_id, const NativeID& native_id) {
  const LocalItemID item = local_item_id(item_id);
  const LocalNativeID& local = local_native_id(native_id);
  std::lock_guard lock(mutex_);
  clear_locked(item, local);
}

void LocalNativeIDItemIDMapper::register_item_id_and_native_id_pair(const ItemID& item_id, const NativeID& native_id) {
  const LocalItemID item = local_item_id(item_id);
  const LocalNativeID& local = local_native_id(native_id);
  std::lock_guard lock(mutex_);
  register_locked(item, local);
}

std::optional<ItemID> LocalNativeIDItemIDMapper::item_id_for_native_id(const NativeID& native_id) const {
  const auto* local = std::get_if<LocalNativeID>(&native_id);
  if (local == nullptr) return std::nullopt;
  std::lock_guard lock(mutex_);
  const std::uint32_t position = find_by_native(*local);
  return position == IndexTable::kNone ? std::nullopt : std::optional<ItemID>(entries_[position].item_id);
}

std::optional<NativeID> LocalNativeIDItemIDMapper::native_id_for_item_id(const ItemID& item_id) const {
  const auto* local = std::get_if<LocalItemID>(&item_id);
  if (local == nullptr) return std::nullopt;
  std::lock_guard lock(mutex_);
  const std::uint32_t position = find_by_item(*local);
  return position == IndexTable::kNone ? std::nullopt : std::optional<NativeID>(entries_[position].native_id());
}

// Looks at entries reachable by native id, including those whose item id has since moved on. With
// inode 7 of kind 1 stored under creation times 100 and 200, the answer is none, even if both
// entries name the same item.
std::optional<ItemID> LocalNativeIDItemIDMapper::item_id_for_inode(std::uint64_t inode, int native_item_type) const {
  std::lock_guard lock(mutex_);
  std::optional<LocalItemID> found;
  bool ambiguous = false;
  // The predicate never accepts, so the whole run of the key's slots is visited.
  by_inode_.find_slot(inode_hash(inode, native_item_type), [&](std::uint32_t p) {
    const Entry& entry = entries_[p];
    if (entry.inode == inode && entry.kind == native_item_type) {
      if (found) ambiguous = true;
      found = entry.item_id;
    }
    return false;
  });
  if (ambiguous) {
    QLOG_DEBUG("More than one local item has inode {} of kind {}", inode, native_item_type);
    return std::nullopt;
  }
  return found ? std::optional<ItemID>(*found) : std::nullopt;
}

// Both conditions are tested before the first change, so a refusal leaves the map as it was.
// Passing the same id twice is refused as well, because the new id is then found mapped.
void LocalNativeIDItemIDMapper::update_native_id_mapping(const NativeID& old_native_id, const NativeID& new_native_id) {
  const LocalNativeID& old_id = local_native_id(old_native_id);
  const LocalNativeID& new_id = local_native_id(new_native_id);
  std::lock_guard lock(mutex_);
  const std::uint32_t old_position = find_by_native(old_id);
  if (old_position == IndexTable::kNone) {
    throw ValueError(fmt::format("Cannot update the item_id mapping for an unmapped native_id {}.", old_id));
  }
  const std::uint32_t new_position = find_by_native(new_id);
  if (new_position != IndexTable::kNone) {
    throw ValueError(fmt::format("Cannot update the item_id mapping to a native_id {} which is already mapped to {}.",
                                 new_id, entries_[new_position].item_id));
  }
  // The item id is copied out because clearing may compact entries_ and make old_position stale.
  const LocalItemID item_id = entries_[old_position].item_id;
  clear_locked(item_id, old_id);
  // The lock is held across clearing and registering, so readers do not see the item without a
  // native id.
  register_locked(item_id, new_id);
}

void LocalNativeIDItemIDMapper::update_item_id_generator(std::int64_t sequence_id) {
  item_id_generator_.update_highest_sequence_id(sequence_id);
}

// Counts item ids that lead to a native id; an entry reachable only by its native id is not
// included. After (1, A) and (1, B) the size is 1.
std::size_t LocalNativeIDItemIDMapper::size() const {
  std::lock_guard lock(mutex_);
  return by_item_.size();
}

std::size_t LocalNativeIDItemIDMapper::memory_bytes() const {
  std::lock_guard lock(mutex_);
  // Uses the capacity, so spare room and unreachable entries awaiting compaction count too.
  return entries_.capacity() * sizeof(Entry) + by_item_.memory_bytes() + by_native_.memory_bytes() +
         by_inode_.memory_bytes();
}

}  // namespace quarn
