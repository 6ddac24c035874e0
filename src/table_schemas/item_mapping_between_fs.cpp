/*
 * Builds the mapping table's model class once, on first use, in the family that DBModel itself
 * supplies.
 */
#include "table_schemas/item_mapping_between_fs.h"

namespace quarn {

const DBModelClass& ItemMappingBetweenFS::model_class() {
  static const DBModelClass model_class("ItemMappingBetweenFS", ItemMappingBetweenFSCurrentVersion::table_model(),
                                        DBModel::family());
  return model_class;
}

}  // namespace quarn
