#include "table_schemas/item_status.h"

#include <fmt/format.h>

namespace quarn {

DBModelFamily& ItemStatusDBModel::family() {
  static DBModelFamily family("ItemStatusDBModel");
  return family;
}

const DBModelClass& ItemStatus::model_class() {
  static const DBModelClass model_class("ItemStatus", ItemStatusCurrentVersion::table_model(),
                                        ItemStatusDBModel::family());
  return model_class;
}

std::string ItemStatus::to_string() const {
  return fmt::format("{}, status={}, last_updated={}, reason={}, source_file_system={}, timestamp={}, lock_owner={}",
                     text_of("path"), text_of("status"), text_of("last_updated"), text_of("reason"),
                     text_of("source_file_system"), text_of("timestamp"), text_of("lock_owner"));
}

const DBModelClass& ItemStatusConfiguration::model_class() {
  static DBModelFamily family("ItemStatusConfiguration");
  static const DBModelClass model_class("ItemStatusConfiguration", ItemStatusConfigurationCurrentVersion::table_model(),
                                        family);
  return model_class;
}

std::string ItemStatusConfiguration::to_string() const {
  return fmt::format("{} = {}, last_update={}", text_of("name"), text_of("value"), text_of("last_updated"));
}

}  // namespace quarn
