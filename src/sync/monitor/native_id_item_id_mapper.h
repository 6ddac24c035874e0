// The map between the engine's item ids and one side's native ids.
//
// On the cloud side the item id is the native id (`QuarnNativeIDItemIDMapper`, no state). On the
// local side item ids are integers handed out in sequence (`LocalNativeIDItemIDMapper`), kept in
// both directions: registering a pair overwrites an earlier entry of either id without cleaning the
// other direction, clearing a pair requires both directions to agree, and moving an item id to a
// new native id requires the old id mapped and the new one free.
//
// The local map is changed by the monitor thread (the sync event builder, under the pipeline lock
// only) and read under the logical item shadow's lock by other threads, so every single operation
// takes the map's own `mutex_` (a leaf: nothing is taken under it). Memory: one 32-byte entry and
// two 4-byte index slots per pair.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sync/core/index_table.h"
#include "util/native_id.h"
#include "util/sequence_id_generator.h"

namespace quarn {

class NativeIDItemIDMapper {
 public:
  virtual ~NativeIDItemIDMapper() = default;

  // A new item id mapped to the native id.
  virtual ItemID generate_item_id_for_native_id(const NativeID& native_id) = 0;
  // Removes the pair; `ValueError` when the two are not mapped to each other.
  virtual void clear_item_id_and_native_id(const ItemID& item_id, const NativeID& native_id) = 0;
  virtual void register_item_id_and_native_id_pair(const ItemID& item_id, const NativeID& native_id) = 0;
  virtual std::optional<ItemID> item_id_for_native_id(const NativeID& native_id) const = 0;
  virtual std::optional<NativeID> native_id_for_item_id(const ItemID& item_id) const = 0;
  // The item id of the one local native id with this inode and native kind, whatever its creation
  // time; none when there is none, or more than one (an inode reused while an older entry remains:
  // no guess is made between them). The cloud side has no inodes: none.
  virtual std::optional<ItemID> item_id_for_inode(std::uint64_t inode, int native_item_type) const;
  // Keeps the item id and moves it to the new native id.
  virtual void update_native_id_mapping(const NativeID& old_native_id, const NativeID& new_native_id) = 0;

  // For each native id in turn, its item id or none.
  std::vector<std::optional<ItemID>> item_ids_for_native_ids(const std::vector<NativeID>& native_ids) const;
};

class QuarnNativeIDItemIDMapper final : public NativeIDItemIDMapper {
 public:
  ItemID generate_item_id_for_native_id(const NativeID& native_id) override;
  void clear_item_id_and_native_id(const ItemID& item_id, const NativeID& native_id) override;
  void register_item_id_and_native_id_pair(const ItemID& item_id, const NativeID& native_id) override;
  std::optional<ItemID> item_id_for_native_id(const NativeID& native_id) const override;
  std::optional<NativeID> native_id_for_item_id(const ItemID& item_id) const override;
  // Cloud native ids never change: `NotImplementedError`.
  void update_native_id_mapping(const NativeID& old_native_id, const NativeID& new_native_id) override;
};

class LocalNativeIDItemIDMapper final : public NativeIDItemIDMapper {
 public:
  LocalNativeIDItemIDMapper() = default;
  LocalNativeIDItemIDMapper(const LocalNativeIDItemIDMapper&) = delete;
  LocalNativeIDItemIDMapper& operator=(const LocalNativeIDItemIDMapper&) = delete;

  ItemID generate_item_id_for_native_id(const NativeID& native_id) override;
  void clear_item_id_and_native_id(const ItemID& item_id, const NativeID& native_id) override;
  void register_item_id_and_native_id_pair(const ItemID& item_id, const NativeID& native_id) override;
  std::optional<ItemID> item_id_for_native_id(const NativeID& native_id) const override;
  std::optional<NativeID> native_id_for_item_id(const ItemID& item_id) const override;
  std::optional<ItemID> item_id_for_inode(std::uint64_t inode, int native_item_type) const override;
  void update_native_id_mapping(const NativeID& old_native_id, const NativeID& new_native_id) override;
  // Raises the highest item id handed out to `sequence_id` when that is higher.
  void update_item_id_generator(std::int64_t sequence_id);

  std::size_t size() const;
  std::size_t memory_bytes() const;

 private:
  struct Entry {
    LocalItemID item_id = 0;
    std::uint64_t inode = 0;
    std::int64_t created = 0;
    std::int8_t kind = 0;
    bool has_created = false;
    bool in_items = false;    // reachable by its item id
    bool in_natives = false;  // reachable by its native id
    LocalNativeID native_id() const;
    bool has_native_id(const LocalNativeID& id) const;
  };

  std::uint32_t find_by_item(LocalItemID item_id) const;
  std::uint32_t find_by_native(const LocalNativeID& native_id) const;
  void drop_from_items(std::uint32_t position);
  void drop_from_natives(std::uint32_t position);
  void add_pair(LocalItemID item_id, const LocalNativeID& native_id);
  void release_if_unreachable(std::uint32_t position);
  void compact_if_sparse();
  void register_locked(LocalItemID item_id, const LocalNativeID& native_id);
  void clear_locked(LocalItemID item_id, const LocalNativeID& native_id);

  mutable std::mutex mutex_;  // guards the entries and both indexes
  std::vector<Entry> entries_;
  IndexTable by_item_;
  IndexTable by_native_;
  IndexTable by_inode_;  // the same positions as by_native_, keyed by (inode, kind); keys repeat
  std::size_t unreachable_ = 0;
  SequenceIDGenerator item_id_generator_;
};

}  // namespace quarn
