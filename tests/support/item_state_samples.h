// Two item states the tests of item states start from: a local file and a cloud file, every field set.
#pragma once

#include "sync/core/item_state.h"

namespace quarn::test_support {

// Each call builds a fresh value, so a test can change its copy without affecting another. The
// number 1234 stands both in `content_created_at` and in the native id; changing one leaves the
// other behind.
inline LocalItemState local_file() {
  return LocalItemState({.item_id = 5,
                         .item_type = ItemType::FILE,
                         .parent_item_id = 0,
                         .name = "a.txt",
                         .content_created_at = 1234,
                         .content_updated_at = 2000,
                         .size = 10,
                         .is_deleted = false,
                         .native_id = LocalNativeID{77, NativeItemType::FILE, 1234},
                         .checksum = "abc"});
}

// Name, size and checksum equal those of `local_file()`, while the ids differ in kind: strings
// paired with an item type here, plain numbers there. The lock names "u2", not the owner "u1".
inline QuarnItemState quarn_file() {
  return QuarnItemState({.item_id = QuarnNativeID{"9", ItemType::FILE},
                         .item_type = ItemType::FILE,
                         .parent_item_id = QuarnNativeID{"123", ItemType::FOLDER},
                         .name = "a.txt",
                         .owner_id = "u1",
                         .checksum = "abc",
                         .size = 10,
                         .is_deleted = false,
                         .lock_state = LockState{"L1", "u2"}});
}

}  // namespace quarn::test_support
