/*
 * Ties `QuarnItem` to its current layout in the `DBModel` family and gives it its lookup fields,
 * root test and text form.
 */
#include "table_schemas/quarn_item.h"

#include <fmt/format.h>

namespace quarn {

const DBModelClass& QuarnItem::model_class() {
  static const DBModelClass model_class("QuarnItem", QuarnItemCurrentVersion::table_model(), DBModel::family());
  return model_class;
}

DBFields QuarnItem::get_fields_from_native_id(std::string_view quarn_id, std::int64_t native_item_type) {
  // The table keys on the item type, not the native one, hence the conversion. The two fields make
  // up the whole primary key, so they match at most one row.
  return {{"quarn_id", DBValue(quarn_id)}, {"item_type", DBValue(item_type_from_native_item_type(native_item_type))}};
}

bool QuarnItem::is_root_folder() const { return quarn_id() == QUARN_ROOT_ID && item_type() == kItemTypeFolder; }

std::string QuarnItem::to_string() const {
  auto field = [this](std::string_view name) { return text_of(name); };
  return fmt::format(
      "QuarnItem: quarn_id={}, item_type={}, parent_item_id={}, name={}, owner_id={}, checksum={}, size={}, "
      "is_deleted={}, lock_id={}, lock_owner_id={}",
      field("quarn_id"), field("item_type"), field("parent_item_id"), field("name"), field("owner_id"),
      field("checksum"), field("size"), field("is_deleted"), field("lock_id"), field("lock_owner_id"));
}

}  // namespace quarn
