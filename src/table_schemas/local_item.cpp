/*
 * Converts version-0 file ids between their unsigned value and the signed column, and gives
 * `LocalItem` its model class, lookup fields, root test and text form. The two DBValue functions
 * are the hooks of the version-0 inode column; they hand integers to the codec pair. That pair
 * must stay exact inverses, or ids in version-0 files read back wrong.
 */
#include "table_schemas/local_item.h"

#include <fmt/format.h>

#include <limits>

namespace quarn {
namespace {
constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}  // namespace

std::int64_t encode_version0_inode(std::uint64_t inode) {
  // The sign tells the two ranges apart on reading: 2^63 becomes -1 and 2^64 - 1 becomes -2^63.
  if (inode <= kSignedMax) return static_cast<std::int64_t>(inode);
  // 2^63 - 1 - inode, which lies in [-2^63, -1]; computed modulo 2^64.
  return static_cast<std::int64_t>(kSignedMax - inode);
}

std::uint64_t decode_version0_inode(std::int64_t stored) {
  if (stored >= 0) return static_cast<std::uint64_t>(stored);
  // The subtraction undoes itself modulo 2^64: -1 is 2^64 - 1 unsigned, and taking that from 2^63
  // - 1 wraps to 2^63.
  return kSignedMax - static_cast<std::uint64_t>(stored);
}

namespace local_item_schema {

DBValue version0_inode_to_db(const DBValue& value) {
  // Values of other kinds pass through unchanged; the codec has meaning for integers only.
  if (!value.is_integer()) return value;
  return DBValue(encode_version0_inode(value.as_uint64()));
}

DBValue version0_inode_from_db(const DBValue& value) {
  if (!value.is_integer()) return value;
  return DBValue(decode_version0_inode(value.as_int64()));
}

}  // namespace local_item_schema

const DBModelClass& LocalItem::model_class() {
  static const DBModelClass model_class("LocalItem", LocalItemCurrentVersion::table_model(), DBModel::family());
  return model_class;
}

DBFields LocalItem::get_fields_from_native_id(std::uint64_t inode, std::int64_t /*native_item_type*/,
                                              std::optional<std::int64_t> content_created_at) {
  DBFields fields = {{"inode", DBValue(inode)}};
  if (content_created_at) fields.emplace_back("content_created_at", DBValue(*content_created_at));
  return fields;
}

bool LocalItem::is_root_folder() const {
  // A missing item type compares unequal, so such a row is not the root.
  return local_id() == LOCAL_ROOT_ID && native_item_type() == kNativeItemTypeFolder;
}

std::string LocalItem::to_string() const {
  auto field = [this](std::string_view name) { return text_of(name); };
  return fmt::format(
      "LocalItem: local_id={}, native_item_type={}, parent_item_id={}, name={}, content_created_at={}, "
      "content_updated_at={}, size={}, is_deleted={}, inode={}, checksum={}",
      field("local_id"), field("native_item_type"), field("parent_item_id"), field("name"),
      field("content_created_at"), field("content_updated_at"), field("size"), field("is_deleted"), field("inode"),
      field("checksum"));
}

}  // namespace quarn
