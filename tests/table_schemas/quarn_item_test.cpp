/*
 * Checks the cloud item table and the table that maps local ids to cloud items: lookups,
 * uniqueness, text form and the columns of older layouts. A cloud item is identified by its id
 * together with its type, so lookups by key pass both. The fixture opens both tables in one file,
 * and the layout test closes that connection before it opens files of its own.
 */
#include "table_schemas/quarn_item.h"

#include <gtest/gtest.h>

#include "db_model/db_error.h"
#include "support/db_test_support.h"
#include "table_schemas/item_mapping_between_fs.h"
#include "table_schemas/local_item.h"

namespace quarn {
namespace {

class QuarnItemTest : public test_support::DBTest {
 protected:
  QuarnItemTest() {
    DBModel::init(path("sync.db"), {&QuarnItem::model_class(), &ItemMappingBetweenFS::model_class()});
  }

  // Inserts a row and returns its object. The lock fields are not given, so they stay null and
  // print as None.
  static QuarnItem make(const std::string& id, std::int64_t type, const std::string& parent, const std::string& name) {
    return QuarnItem({{"quarn_id", id}, {"item_type", type}, {"parent_item_id", parent}, {"name", name},
                      {"owner_id", "u1"}, {"checksum", "c"}, {"size", 4}, {"is_deleted", 0}});
  }
};

TEST_F(QuarnItemTest, ChildNamesCompareWithoutRegardToCaseAndRowsAreFoundByTheirNativeId) {
  make("10", kItemTypeFile, QUARN_ROOT_ID.data(), "report");
  const auto found = QuarnItem::find_unique({{"parent_item_id", "0"}, {"name", "REPORT"}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->quarn_id(), "10");
  EXPECT_EQ(QuarnItem::find("10", kItemTypeFile)->name(), "report");
  // A native package finds the row stored with the file type, so the conversion from native types
  // maps packages to files.
  EXPECT_TRUE(QuarnItem::find_unique(QuarnItem::get_fields_from_native_id("10", kNativeItemTypePackage)).has_value());
}

TEST_F(QuarnItemTest, ItemOperationsAndTextForm) {
  const QuarnItem root = make("0", kItemTypeFolder, "", "");
  const QuarnItem file = make("11", kItemTypeFile, "0", "a.txt");
  EXPECT_TRUE(root.is_root_folder());
  EXPECT_FALSE(file.is_root_folder());
  // The id "0" alone does not make a root: the type must be folder as well. This row can stand
  // beside the root above because their types differ.
  EXPECT_FALSE(make("0", kItemTypeFile, "", "").is_root_folder());
  EXPECT_EQ(file.get_parent_item_id_for_item(), (std::pair<std::optional<std::string>, std::int64_t>{"0", 1}));
  EXPECT_EQ(QuarnItem::get_fields_from_native_id("5", kNativeItemTypeFolder),
            (DBFields{{"quarn_id", "5"}, {"item_type", kItemTypeFolder}}));
  EXPECT_EQ(file.to_string(),
            "QuarnItem: quarn_id=11, item_type=0, parent_item_id=0, name=a.txt, owner_id=u1, checksum=c, size=4, "
            "is_deleted=0, lock_id=None, lock_owner_id=None");
}

TEST_F(QuarnItemTest, AMappingCannotRepeatALocalIdOrACloudItem) {
  ItemMappingBetweenFS mapping({{"local_id", 5}, {"quarn_id", "q"}, {"quarn_item_type", kItemTypeFile}});
  // The id is not given: the database assigns it, starting at 1 in the empty table.
  EXPECT_EQ(mapping.id(), 1);
  // The local id and the cloud item are each unique on their own. This row repeats only the local
  // id 5, and the next one repeats only the cloud item "q", so each constraint is tested
  // separately.
  EXPECT_THROW(ItemMappingBetweenFS({{"local_id", 5}, {"quarn_id", "r"}, {"quarn_item_type", kItemTypeFile}}),
               SQLiteIntegrityError);
  EXPECT_THROW(ItemMappingBetweenFS({{"local_id", 6}, {"quarn_id", "q"}, {"quarn_item_type", kItemTypeFile}}),
               SQLiteIntegrityError);
  // The refused inserts must leave the first mapping as it was.
  const auto found = ItemMappingBetweenFS::find_unique({{"local_id", 5}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->quarn_id(), "q");
}

TEST_F(QuarnItemTest, OlderLayoutsOpenAtTheirOwnColumns) {
  DBModel::close();
  DBModel::init(path("old.db"), {&QuarnItemVersion0::model_class()});
  // Version 0 has content_created_at and version 3 no longer does. Neither has lock_id, which the
  // current layout prints.
  EXPECT_TRUE(DBModel::db()->has_column("quarn_item", "content_created_at"));
  EXPECT_FALSE(DBModel::db()->has_column("quarn_item", "lock_id"));
  DBModel::close();
  DBModel::init(path("old3.db"), {&QuarnItemVersion3::model_class()});
  EXPECT_FALSE(DBModel::db()->has_column("quarn_item", "content_created_at"));
  EXPECT_FALSE(DBModel::db()->has_column("quarn_item", "lock_id"));
  // sqlite_master lists the schema's objects by name, so a count of 1 shows that opening the table
  // created its index too.
  EXPECT_EQ(DBModel::db()->select_aggregate("sqlite_master", "COUNT(*)", "name = ?", {"quarn_item_parent_item_id_index"}),
            DBValue(1));
}

}  // namespace
}  // namespace quarn
