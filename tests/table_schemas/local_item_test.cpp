/*
 * Checks how local items are stored, searched and printed, with most care for file ids above the
 * signed 64-bit range, which SQLite integers cannot hold directly. The codec is tested alone
 * first, then through the current table and the version 0 table. The fixture opens sync.db on
 * DBModel, and make() inserts a row as it constructs the item.
 */
#include "table_schemas/local_item.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/db_test_support.h"

namespace quarn {
namespace {

TEST(Version0InodeCodec, LargeIdsAreStoredAsNegativeNumbersAndReadBack) {
  struct Case {
    std::uint64_t inode;
    std::int64_t stored;
  };
  // Ids up to 2^63-1 are stored unchanged. Above that the stored value is 2^63-1 minus the id:
  // 2^63 gives -1 and 2^64-1 gives -2^63. A plain cast would give the reverse order, -2^63 for the
  // first and -1 for the last, and could not read old rows.
  const Case cases[] = {
      {0, 0},
      {42, 42},
      {9223372036854775807u, 9223372036854775807},
      {9223372036854775808u, -1},
      {9223372036854775809u, -2},
      {18446744073709551615u, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inode);
    EXPECT_EQ(encode_version0_inode(c.inode), c.stored);
    EXPECT_EQ(decode_version0_inode(c.stored), c.inode);
  }
}

class LocalItemTest : public test_support::DBTest {
 protected:
  LocalItemTest() { DBModel::init(path("sync.db"), {&LocalItem::model_class()}); }

  static LocalItem make(std::int64_t id, std::int64_t parent, const std::string& name, std::uint64_t inode,
                        std::int64_t type = kNativeItemTypeFile) {
    return LocalItem({{"local_id", id}, {"native_item_type", type}, {"parent_item_id", parent}, {"name", name},
                      {"content_created_at", 100}, {"content_updated_at", 200}, {"size", 3}, {"is_deleted", 0},
                      {"inode", inode}, {"checksum", "abc"}});
  }
};

TEST_F(LocalItemTest, TheLargestFileIdReadsBackExactly) {
  make(1, 0, "a", 18446744073709551615u);
  const auto item = LocalItem::find(1);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->inode(), 18446744073709551615u);
  // The search value has to be converted just as the stored one was, or the row would not match.
  EXPECT_EQ(LocalItem::find_unique({{"inode", std::uint64_t{18446744073709551615u}}})->local_id(), 1);
}

TEST_F(LocalItemTest, ChildNamesCompareWithoutRegardToCase) {
  make(1, 0, "report", 5);
  // Only the comparison ignores case: the name comes back as it was stored, "report".
  const auto found = LocalItem::find_unique({{"parent_item_id", 0}, {"name", "Report"}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name(), "report");
}

TEST_F(LocalItemTest, FindAllByParentsReturnsTheChildrenOfEach) {
  make(1, 10, "a", 1);
  make(2, 20, "b", 2);
  make(3, 30, "c", 3);
  // A list as a field's value matches a row that has any of its members, so parents 10 and 20 give
  // two rows and the child of 30 is left out.
  EXPECT_EQ(LocalItem::find_all({{"parent_item_id", std::vector<DBValue>{10, 20}}}).size(), 2u);
}

TEST_F(LocalItemTest, ItemOperationsAndTextForm) {
  // The root has id 0 and also names 0 as its parent, so its parent id alone cannot tell it from a
  // direct child such as the file below.
  const LocalItem root = make(LOCAL_ROOT_ID, 0, "", 7, kNativeItemTypeFolder);
  const LocalItem file = make(5, LOCAL_ROOT_ID, "a.txt", 8);
  EXPECT_TRUE(root.is_root_folder());
  EXPECT_FALSE(file.is_root_folder());
  EXPECT_EQ(file.get_parent_item_id_for_item(), LOCAL_ROOT_ID);
  EXPECT_EQ(LocalItem::get_fields_from_native_id(9, kNativeItemTypeFile, 123),
            (DBFields{{"inode", std::uint64_t{9}}, {"content_created_at", 123}}));
  EXPECT_EQ(LocalItem::get_fields_from_native_id(9, kNativeItemTypeFolder), (DBFields{{"inode", std::uint64_t{9}}}));
  EXPECT_EQ(file.to_string(),
            "LocalItem: local_id=5, native_item_type=0, parent_item_id=0, name=a.txt, content_created_at=100, "
            "content_updated_at=200, size=3, is_deleted=0, inode=8, checksum=abc");
}

TEST_F(LocalItemTest, AVersion0RowWithANegativeStoredInodeReadsAsALargeFileId) {
  // The fixture has already bound DBModel to sync.db, so that connection is closed before the old
  // layout is opened on another file.
  DBModel::close();
  DBModel::init(path("old.db"), {&LocalItemVersion0::model_class()});
  // Plain SQL bypasses the model's encoding and puts a literal -1 in the column, which must decode
  // to 2^63.
  DBModel::db()->insert("INSERT INTO local_item(local_id, item_type, inode) VALUES (1, 0, -1)");
  LocalItemVersion0({{"local_id", 2}, {"item_type", 0}, {"inode", std::uint64_t{18446744073709551615u}}});

  EXPECT_EQ(LocalItemVersion0::find(1)->get("inode").as_uint64(), 9223372036854775808u);
  EXPECT_EQ(LocalItemVersion0::find(2)->get("inode").as_uint64(), 18446744073709551615u);
  // The aggregate returns the column undecoded, which shows that the model wrote the version 0
  // form.
  EXPECT_EQ(DBModel::db()->select_aggregate("local_item", "inode", "local_id = 2"), DBValue(INT64_MIN));
}

}  // namespace
}  // namespace quarn
