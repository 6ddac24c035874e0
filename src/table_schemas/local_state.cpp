/*
 * Supplies the model classes of three local state tables, the codec for file ids kept in a signed
 * column, and the bulk insert and delete of stream positions. The model classes share one
 * `LocalStateDBModel` family. A bulk call cuts its list into chunks, builds a statement with one
 * placeholder per value and binds the chunk as its parameters. Nothing ties the chunks together,
 * so a caller that needs all or nothing must open a transaction around the call.
 */
#include "table_schemas/local_state.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarn {
namespace {

// A count of 3 with mark "(?)" gives "(?), (?), (?)"; a count of 0 gives an empty text.
std::string placeholders(std::size_t count, std::string_view mark) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += mark;
  }
  return text;
}

// Runs `statement` once per chunk of at most kChunkSize values.
template <typename Statement>
void for_each_chunk(const std::vector<std::int64_t>& values, Statement&& statement) {
  // 450 values run as [0, 200), [200, 400) and [400, 450). An empty list runs no statement, so no
  // empty `Values` or `in ()` is built.
  for (std::size_t start = 0; start < values.size(); start += FLEStreamPosition::kChunkSize) {
    const std::size_t end = std::min(values.size(), start + FLEStreamPosition::kChunkSize);
    statement(DBParams(values.begin() + static_cast<std::ptrdiff_t>(start),
                       values.begin() + static_cast<std::ptrdiff_t>(end)));
  }
}

}  // namespace

DBModelFamily& LocalStateDBModel::family() {
  static DBModelFamily family("LocalStateDBModel");
  return family;
}

namespace local_state_schema {

// Keeps the bit pattern: 2^64 - 1 is stored as -1 and 2^63 as -2^63. The version-0 inode codec of
// local_item stores 2^63 as -1 instead, so the two must not be swapped.
DBValue file_id_to_db(const DBValue& value) {
  if (!value.is_integer() || !value.is_large_unsigned()) return value;
  return DBValue(static_cast<std::int64_t>(value.as_uint64()));
}

DBValue file_id_from_db(const DBValue& value) {
  // A stored -1 reads back as 2^64 - 1, while a non-negative value keeps its number.
  if (!value.is_integer() || value.is_large_unsigned()) return value;
  return DBValue(static_cast<std::uint64_t>(value.as_int64()));
}

}  // namespace local_state_schema

const DBModelClass& SyncEventData::model_class() {
  static const DBModelClass model_class("SyncEventData", SyncEventDataCurrentVersion::table_model(),
                                        LocalStateDBModel::family());
  return model_class;
}

// The text holds every column but old_inode.
std::string SyncEventData::to_string() const {
  return fmt::format(
      "SyncEventData: seq_no={}, sync_event_type={}, name_shares_same_location={}, old_parent_id={}, old_name={}, "
      "base_name={}, package_folder_transition={}",
      text_of("seq_no"), text_of("sync_event_type"), text_of("name_shares_same_location"), text_of("old_parent_id"),
      text_of("old_name"), text_of("base_name"), text_of("package_folder_transition"));
}

const DBModelClass& ItemStateData::model_class() {
  static const DBModelClass model_class("ItemStateData", ItemStateDataCurrentVersion::table_model(),
                                        LocalStateDBModel::family());
  return model_class;
}

std::string ItemStateData::to_string() const {
  return fmt::format(
      "ItemStateData: local_id={}, native_item_type={}, parent_item_id={}, name={}, size={}, internal_syncability={}, "
      "checksum={}, content_created_at={}, content_updated_at={}, inode={}, seq_no={}",
      text_of("local_id"), text_of("native_item_type"), text_of("parent_item_id"), text_of("name"), text_of("size"),
      text_of("internal_syncability"), text_of("checksum"), text_of("content_created_at"),
      text_of("content_updated_at"), text_of("inode"), text_of("seq_no"));
}

const DBModelClass& FLEStreamPosition::model_class() {
  static const DBModelClass model_class("FLEStreamPosition", FLEStreamPositionCurrentVersion::table_model(),
                                        LocalStateDBModel::family());
  return model_class;
}

void FLEStreamPosition::add_values(const std::vector<std::int64_t>& values) {
  const std::string table = DB::quote_identifier(table_name());
  auto database = db();
  for_each_chunk(values, [&](const DBParams& chunk) {
    // No column list is given, which works because value is the table's sole column. It is also
    // the primary key, so a position that is already stored breaks the constraint.
    database->insert(fmt::format("insert into {} Values {}", table, placeholders(chunk.size(), "(?)")), chunk);
  });
}

void FLEStreamPosition::remove_values(const std::vector<std::int64_t>& values) {
  for_each_chunk(values, [&](const DBParams& chunk) {
    // A value without a row matches nothing, so removing it has no effect.
    delete_where(fmt::format("value in ({})", placeholders(chunk.size(), "?")), chunk);
  });
}

}  // namespace quarn
