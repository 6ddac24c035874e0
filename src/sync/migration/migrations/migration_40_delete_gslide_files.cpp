/*
 * Deletes matching rows from three linked tables in two passes inside one transaction. The first
 * pass starts at the local rows and follows each one's mapping to its cloud row; the second takes
 * the matching cloud rows that are still there, with their mappings. The order matters for the
 * tallies: with the passes swapped, local rows would be reported as lacking mappings that had just
 * been deleted. The tallies leave the transaction in one struct and feed the metric and the
 * warnings.
 */
#include "sync/migration/migrations/migration_40_delete_gslide_files.h"

#include <cstdint>

#include "db_model/db_model.h"
#include "desktop_utils/file_utils.h"
#include "desktop_utils/string_utils.h"
#include "log/log.h"
#include "platform/file_manager/file_manager.h"
#include "table_schemas/item.h"
#include "table_schemas/item_mapping_between_fs.h"
#include "table_schemas/local_item.h"
#include "table_schemas/quarn_item.h"
#include "util/app_metric_sink.h"

namespace quarn {
namespace {

constexpr std::string_view kMetricModule = "quarn.sync.migration.migrations.migration_40_delete_gslide_files";

// Filled by both passes and read after the transaction. The two "missing" fields count broken
// links, not deletions.
struct Counts {
  std::int64_t deleted_local_items = 0;
  std::int64_t missing_mappings = 0;
  std::int64_t missing_quarn_items = 0;
  std::int64_t deleted_quarn_items = 0;
  std::int64_t deleted_quarn_mappings = 0;
};

// True when the row's name has a ".gslide" or ".gslides" extension.
bool names_a_gslide_file(const DBModelObject& row) {
  const std::optional<DBValue> name = row.attribute("name");
  return name && name->is_text() && has_gslide_extension(name->as_text());
}

// A broken link does not undo the deletions before it. For example, of three matching local rows,
// one without a mapping and one whose mapping leads to no cloud row, the tallies become 3 deleted,
// 1 missing mapping and 1 missing cloud row.
void forget_local_items(Counts& counts) {
  for (auto& local_item : LocalItemVersion4::find_all({{"native_item_type", DBValue(kNativeItemTypeFile)}})) {
    if (!names_a_gslide_file(local_item)) continue;
    // Read before the row is deleted, because the mapping lookup below needs it.
    const DBValue local_id = local_item.get("local_id");
    local_item.delete_row();
    ++counts.deleted_local_items;
    auto mapping = ItemMappingBetweenFSVersion0::find_unique({{"local_id", local_id}});
    if (!mapping) {
      ++counts.missing_mappings;
      continue;
    }
    const DBValue quarn_id = mapping->get("quarn_id");
    const DBValue quarn_item_type = mapping->get("quarn_item_type");
    mapping->delete_row();
    // A cloud row is found by id and type together, so a null in either means there is nothing to
    // look up, and the case counts as a missing cloud row.
    auto quarn_item = quarn_id.is_null() || quarn_item_type.is_null()
                          ? std::nullopt
                          : QuarnItemVersion4::find({quarn_id, quarn_item_type});
    if (quarn_item) {
      quarn_item->delete_row();
    } else {
      ++counts.missing_quarn_items;
    }
  }
}

// Must run after forget_local_items: a row still found here is one that no matching local row led
// to through a mapping.
void forget_quarn_items(Counts& counts) {
  for (auto& quarn_item : QuarnItemVersion4::find_all({{"item_type", DBValue(kItemTypeFile)}})) {
    if (!names_a_gslide_file(quarn_item)) continue;
    const DBValue quarn_id = quarn_item.get("quarn_id");
    const DBValue item_type = quarn_item.get("item_type");
    quarn_item.delete_row();
    ++counts.deleted_quarn_items;
    auto mapping = ItemMappingBetweenFSVersion0::find_unique({{"quarn_id", quarn_id}, {"quarn_item_type", item_type}});
    if (mapping) {
      mapping->delete_row();
      ++counts.deleted_quarn_mappings;
    }
  }
}

}  // namespace

// Folding makes "Deck.GSLIDE" match, while "deck.gslide.txt" does not, as its extension is ".txt".
// The folded text must be equal as a whole, so ".gslidex" fails too.
bool has_gslide_extension(std::string_view name) {
  const std::string_view extension = path_extension(name);
  if (extension.empty()) return false;
  const std::string folded = unicode_case_fold(extension);
  return folded == ".gslide" || folded == ".gslides";
}

Migration_40_DeleteGSlideFiles::Migration_40_DeleteGSlideFiles()
    : DBMigration(FileManager::get_file_sys_path(FileType::DATABASE_FILE),
                  {"quarn_item", "local_item", "item_mapping_between_fs"}, DBModel::family()) {}

void Migration_40_DeleteGSlideFiles::up() {
  Counts counts;
  in_one_transaction([&] {
    // The models are initialised before either pass queries them.
    QuarnItemVersion4::init_class();
    ItemMappingBetweenFSVersion0::init_class();
    LocalItemVersion4::init_class();
    forget_local_items(counts);
    forget_quarn_items(counts);
  });
  // Recorded once the database is no longer locked: recording may read preferences from "sync.db".
  record_app_metric({.metric_type = "REMOVE_GSLIDE_FILES_MIGRATION",
                     .module = std::string(kMetricModule),
                     .count = counts.deleted_local_items});
  if (counts.missing_mappings != 0) {
    QLOG_WARNING("Migration_40_DeleteGSlideFiles: Found {} deleted local items with missing item mappings",
                 counts.missing_mappings);
  }
  if (counts.missing_quarn_items != 0) {
    QLOG_WARNING("Migration_40_DeleteGSlideFiles: Found {} deleted local items with missing Quarn items",
                 counts.missing_quarn_items);
  }
  if (counts.deleted_quarn_items != 0) {
    QLOG_WARNING("Migration_40_DeleteGSlideFiles: Deleted {} items that were in the Quarn table but not in the local table",
                 counts.deleted_quarn_items);
  }
  if (counts.deleted_quarn_mappings != 0) {
    QLOG_WARNING(
        "Migration_40_DeleteGSlideFiles: Deleted {} items that had mappings but were not in the local table",
        counts.deleted_quarn_mappings);
  }
}

}  // namespace quarn
