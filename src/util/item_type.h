// The kinds of item the engine and the two file systems know, and the translations between them.
//
// `ItemType` is a strong enumeration: an item state's kind is a member, never a bare integer. Its
// integers (`enum_value`) are what the databases store. The file-system kinds are plain integers:
// FILE (0) and FOLDER (1) have the same value in all three enumerations, and code compares them
// across enumerations (a cloud native id carries an `ItemType` value where a `NativeItemType` is
// expected). Constants; any thread.
#pragma once

#include "desktop_utils/enum.h"

namespace quarn {

// The engine's kind of item.
QUARN_INT_ENUM34(ItemType, (FILE, 0), (FOLDER, 1));

// The integer of an item type, as native ids and the databases carry it.
constexpr int item_type_value(ItemType item_type) { return static_cast<int>(enum_value(item_type)); }

// A file system's kind of item: PACKAGE is a bundle folder synced as one file; LOCK keys a lock on a
// cloud file in the cloud monitor's records.
QUARN_ENUM(NativeItemType, int, (FILE, 0), (FOLDER, 1), (PACKAGE, 2), (LOCK, 3));

// The cloud service's kind of item: the resource types "file", "folder", "web_link".
QUARN_ENUM(QuarnNativeItemType, int, (FILE, 0), (FOLDER, 1), (WEB_LINK, 2));

// FOLDER gives FOLDER; every other kind (FILE, PACKAGE, LOCK) gives FILE.
ItemType get_item_type_from_native_item_type(int native_item_type);

// FOLDER -> FOLDER, FILE and PACKAGE -> FILE. LOCK, or a value outside `NativeItemType`, raises
// `ValueError`.
int get_quarn_native_item_type_from_native_item_type(int native_item_type);

}  // namespace quarn
