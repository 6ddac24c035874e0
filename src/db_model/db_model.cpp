#include "db_model/db_model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <charconv>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"

namespace quarn {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

std::string join_quoted(const std::vector<std::string>& names, std::string_view separator, std::string_view suffix) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += separator;
    text += DB::quote_identifier(names[i]);
    text += suffix;
  }
  return text;
}

std::vector<std::string> class_names(const std::vector<const DBModelClass*>& classes) {
  std::vector<std::string> names;
  names.reserve(classes.size());
  for (const DBModelClass* model_class : classes) names.push_back(model_class->name());
  return names;
}

// The integer that a `long` column's decimal text holds.
DBValue parse_long(const DBValue& value) {
  if (!value.is_text()) return value;
  const std::string& text = value.as_text();
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (!text.empty() && text.front() == '-') {
    std::int64_t number = 0;
    auto [ptr, error] = std::from_chars(begin, end, number);
    if (error == std::errc() && ptr == end) return DBValue(number);
  } else {
    std::uint64_t number = 0;
    auto [ptr, error] = std::from_chars(begin, end, number);
    if (error == std::errc() && ptr == end) return DBValue(number);
  }
  throw DBValueTypeError(fmt::format("invalid literal for a long column: {}", value.repr()));
}

}  // namespace

std::string_view sqlite_type(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::INTEGER:
    case ColumnKind::BOOLEAN:
      return "INTEGER";
    case ColumnKind::LONG:
    case ColumnKind::STRING:
      return "VARCHAR";
    case ColumnKind::FLOAT:
      return "REAL";
  }
  return "VARCHAR";
}

std::string_view to_string(DBStatus status) {
  switch (status) {
    case DBStatus::NEW: return "NEW";
    case DBStatus::EXISTS: return "EXISTS";
    case DBStatus::DELETED: return "DELETED";
  }
  return "NEW";
}

std::string table_name_from_class_name(std::string_view class_name) {
  std::string name;
  for (std::size_t i = 0; i < class_name.size(); ++i) {
    const char c = class_name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) name += '_';
      name += static_cast<char>(c - 'A' + 'a');
    } else {
      name += c;
    }
  }
  return name;
}

// -----------------------------------------------------------------------------------------------------

DBTableModel::DBTableModel(std::string_view class_name, const TableDeclaration& declaration)
    : declaration_(declaration),
      declared_table_name_(declaration.table_name.empty() ? table_name_from_class_name(class_name)
                                                          : std::string(declaration.table_name)),
      table_name_(declared_table_name_) {
  for (const KeyDescription& key : declaration_.keys) {
    if (key.type != KeyType::PRIMARY) continue;
    for (std::string_view field : key.fields) primary_keys_.emplace_back(field);
    break;
  }
}

std::string DBTableModel::table_name() const {
  std::lock_guard guard(mutex_);
  return table_name_;
}

void DBTableModel::set_table_name(std::string name) {
  std::lock_guard guard(mutex_);
  table_name_ = std::move(name);
}

void DBTableModel::restore_table_name() {
  std::lock_guard guard(mutex_);
  table_name_ = declared_table_name_;
}

const ColumnDescription* DBTableModel::column(std::string_view name) const {
  for (const ColumnDescription& column : declaration_.fields) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

std::optional<std::size_t> DBTableModel::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < declaration_.fields.size(); ++i) {
    if (declaration_.fields[i].name == name) return i;
  }
  return std::nullopt;
}

std::vector<std::string> DBTableModel::field_names() const {
  std::vector<std::string> names;
  names.reserve(declaration_.fields.size());
  for (const ColumnDescription& column : declaration_.fields) names.emplace_back(column.name);
  return names;
}

std::vector<std::string> DBTableModel::create_statements(bool include_if_not_exists) const {
  const std::string name = table_name();
  std::vector<std::string> clauses;
  for (const ColumnDescription& column : declaration_.fields) {
    std::string clause = fmt::format("\n\t{} {}", column.name, sqlite_type(column.type));
    if (column.not_null) clause += " NOT NULL";
    if (column.nocase) clause += " COLLATE NOCASE";
    clauses.push_back(std::move(clause));
  }
  std::vector<std::string> indexes;
  for (const KeyDescription& key : declaration_.keys) {
    if (key.type == KeyType::NONE) throw DBModelError("You must supply a type (primary, unique, or non-unique)");
    if (key.fields.data() == nullptr) throw DBModelError("You must supply fields to form the key on");
    if (key.fields.empty()) throw DBModelError("You must supply at least one field to form the key on");
    std::vector<std::string> fields(key.fields.begin(), key.fields.end());
    switch (key.type) {
      case KeyType::PRIMARY:
        clauses.push_back(fmt::format("\n\tPRIMARY KEY ({})", join(fields, ", ")));
        break;
      case KeyType::UNIQUE:
        clauses.push_back(fmt::format("\n\tUNIQUE ({})", join(fields, ", ")));
        break;
      default:
        indexes.push_back(fmt::format("CREATE INDEX IF NOT EXISTS {}_{}_index on {} ({})", name, join(fields, "_"),
                                      name, join(fields, ", ")));
        break;
    }
  }
  std::vector<std::string> statements;
  statements.push_back(fmt::format("CREATE TABLE {} {} ({}\n)", include_if_not_exists ? "IF NOT EXISTS" : "", name,
                                   join(clauses, ",")));
  statements.insert(statements.end(), indexes.begin(), indexes.end());
  return statements;
}

void DBTableModel::log_mismatch(std::string_view column) const {
  QLOG_ERROR("Mismatch between schema and DBModel in table '{:>}'. Column '{:>}' does not exist in the DBModel.",
             table_name(), column);
}

DBValue DBTableModel::to_db(const ColumnDescription* column, std::string_view name, const DBValue& value) const {
  if (column == nullptr) {
    log_mismatch(name);
    return value;
  }
  DBValue converted = column->to_db != nullptr ? column->to_db(value) : value;
  if (column->type == ColumnKind::LONG && converted.is_integer()) {
    converted = DBValue(converted.to_string());
  }
  return converted;
}

DBValue DBTableModel::from_db(const ColumnDescription& column, const DBValue& value) {
  DBValue converted = column.from_db != nullptr ? column.from_db(value) : value;
  if (column.type == ColumnKind::LONG) converted = parse_long(converted);
  return converted;
}

// -----------------------------------------------------------------------------------------------------

DBModelFamily::DBModelFamily(std::string name) : name_(std::move(name)) {}

void DBModelFamily::init(std::string_view db_name, const std::vector<const DBModelClass*>& classes_to_init,
                         double timeout) {
  quarn_assert(!db_name.empty(), "cannot have a db without a db_name");
  // The state mutex is only ever held for a copy; opening the file (which runs statements under the
  // new database's lock) is serialized by open_mutex_ alone, so that no lock is taken in both orders.
  auto open_database = [&]() -> std::shared_ptr<DB> {
    std::lock_guard guard(mutex_);
    if (!db_) return nullptr;
    quarn_assert(db_name_ == db_name, "Multiple database not supported");
    QLOG_DEBUG("db_model reinit of {} db name {}, classes to init {}", name_, db_name, class_names(classes_to_init));
    return db_;
  };
  std::shared_ptr<DB> database = open_database();
  if (!database) {
    DBMetricDeferral deferral;
    std::lock_guard opening(open_mutex_);
    database = open_database();
    if (!database) {
      QLOG_INFO("db_model init start: {}, db name {}, classes to init {}", name_, db_name,
                class_names(classes_to_init));
      database = std::make_shared<DB>(std::string(db_name), timeout);
      {
        std::lock_guard guard(mutex_);
        db_ = database;
        db_name_ = std::string(db_name);
      }
      QLOG_INFO("db_model init complete for {}", name_);
    }
  }
  database->transaction([&] {
    for (const DBModelClass* model_class : classes_to_init) init_class(*model_class);
  });
}

std::optional<std::string> DBModelFamily::db_name() const {
  std::lock_guard guard(mutex_);
  if (!db_) return std::nullopt;
  return db_name_;
}

void DBModelFamily::close() {
  QLOG_DEBUG("db_model close of {}", name_);
  std::shared_ptr<DB> database;
  {
    std::lock_guard guard(mutex_);
    database.swap(db_);
    db_name_.clear();
  }
  if (database) {
    database->close();
  } else {
    QLOG_DEBUG("nothing to do");
  }
  QLOG_DEBUG("db_model closed {}", name_);
}

bool DBModelFamily::is_open() const {
  std::lock_guard guard(mutex_);
  return db_ != nullptr;
}

std::shared_ptr<DB> DBModelFamily::db_if_open() const {
  std::lock_guard guard(mutex_);
  return db_;
}

std::shared_ptr<DB> DBModelFamily::db() const {
  std::shared_ptr<DB> database = db_if_open();
  if (!database) throw DBModelError(fmt::format("db_model {} is not open", name_));
  return database;
}

void DBModelFamily::init_class(const DBModelClass& model_class, bool include_if_not_exists) {
  std::shared_ptr<DB> database = db();
  for (const std::string& statement : model_class.model().create_statements(include_if_not_exists)) {
    database->query(statement);
  }
}

DBModelFamily& DBModel::family() {
  static DBModelFamily family("DBModel");
  return family;
}

// -----------------------------------------------------------------------------------------------------

std::vector<DBModelObject> DBModelClass::to_objects(const std::vector<UnicodeIndexableRow>& rows) const {
  std::vector<DBModelObject> objects;
  objects.reserve(rows.size());
  const std::vector<std::string>* mapped_names = nullptr;
  std::vector<int> column_map;
  for (const UnicodeIndexableRow& row : rows) {
    if (mapped_names != &row.keys()) {
      // Rows of one read share their names: map them to declared columns once.
      mapped_names = &row.keys();
      column_map.clear();
      for (const std::string& name : row.keys()) {
        const auto index = model_.column_index(name);
        if (!index) model_.log_mismatch(name);
        column_map.push_back(index ? static_cast<int>(*index) : -1);
      }
    }
    objects.push_back(DBModelObject(*this, DBModelObject::ExistingRow{}, row, column_map));
  }
  return objects;
}

void DBModelClass::split_key_fields(const DBKeyFields& by_fields, std::vector<std::string>& names,
                                    std::vector<DBKeyValue>& values) const {
  names.reserve(by_fields.size());
  values.reserve(by_fields.size());
  for (const auto& [name, value] : by_fields) {
    const ColumnDescription* column = model_.column(name);
    names.push_back(name);
    if (const auto* list = std::get_if<std::vector<DBValue>>(&value)) {
      std::vector<DBValue> converted;
      converted.reserve(list->size());
      for (const DBValue& element : *list) converted.push_back(model_.to_db(column, name, element));
      values.emplace_back(std::move(converted));
    } else {
      values.emplace_back(model_.to_db(column, name, std::get<DBValue>(value)));
    }
  }
}

std::optional<DBModelObject> DBModelClass::find(const std::vector<DBValue>& primary_key_values) const {
  const auto& primary_keys = model_.primary_keys();
  quarn_assert(primary_key_values.size() == primary_keys.size(), "Number of id fields passed into find is not correct");
  for (const DBValue& value : primary_key_values) {
    quarn_assert(!value.is_null(), "Unexpected {}. ", tuple_repr(primary_key_values));
  }
  auto rows = db()->select_row_by_unique_keys(table_name(), primary_keys, primary_key_values);
  if (!rows) return std::nullopt;
  auto objects = to_objects({std::move(*rows)});
  return std::move(objects.front());
}

std::optional<DBModelObject> DBModelClass::find_unique(const DBFields& fields) const {
  std::vector<std::string> names;
  std::vector<DBValue> values;
  for (const auto& [name, value] : fields) {
    names.push_back(name);
    values.push_back(model_.to_db(model_.column(name), name, value));
  }
  auto row = db()->select_row_by_unique_keys(table_name(), names, values);
  if (!row) return std::nullopt;
  auto objects = to_objects({std::move(*row)});
  return std::move(objects.front());
}

std::vector<DBModelObject> DBModelClass::find_all(const DBKeyFields& by_fields, const OrderByList& order_by_list) const {
  if (by_fields.empty()) return to_objects(db()->select(table_name(), {}, {}, {}, order_by_list));
  std::vector<std::string> names;
  std::vector<DBKeyValue> values;
  split_key_fields(by_fields, names, values);
  return to_objects(db()->select_rows_by_keys(table_name(), names, values, {}, order_by_list));
}

DBValue DBModelClass::find_all_aggregate(std::string_view aggregate) const {
  return db()->select_aggregate(table_name(), aggregate);
}

std::vector<UnicodeIndexableRow> DBModelClass::find_all_columns(const std::vector<std::string>& returned_field_names,
                                                                const DBKeyFields& by_fields,
                                                                const OrderByList& order_by_list) const {
  if (by_fields.empty()) return db()->select(table_name(), returned_field_names, {}, {}, order_by_list);
  std::vector<std::string> names;
  std::vector<DBKeyValue> values;
  split_key_fields(by_fields, names, values);
  return db()->select_rows_by_keys(table_name(), names, values, returned_field_names, order_by_list);
}

std::int64_t DBModelClass::count() const { return find_all_aggregate("Count(*)").as_int64(); }

std::vector<DBModelObject> DBModelClass::find_where(std::string_view where_clause, const DBParams& params) const {
  return to_objects(db()->select(table_name(), {}, where_clause, params));
}

void DBModelClass::delete_where(std::string_view where_clause, const DBParams& params) const {
  db()->delete_rows(fmt::format("DELETE FROM {} WHERE {}", DB::quote_identifier(table_name()), where_clause), params);
}

void DBModelClass::delete_all() const {
  db()->delete_rows(fmt::format("DELETE FROM {}", DB::quote_identifier(table_name())));
}

// -----------------------------------------------------------------------------------------------------

DBModelObject::DBModelObject(const DBModelClass& model_class, const DBFields& fields)
    : class_(&model_class), values_(model_class.model().declaration().fields.size()) {
  update_fields(fields);
}

DBModelObject::DBModelObject(const DBModelClass& model_class, ExistingRow, const UnicodeIndexableRow& row,
                             const std::vector<int>& column_map)
    : class_(&model_class), status_(DBStatus::EXISTS), values_(model_class.model().declaration().fields.size()) {
  const auto columns = model_class.model().declaration().fields;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int index = column_map[i];
    if (index >= 0) {
      values_[static_cast<std::size_t>(index)] =
          DBTableModel::from_db(columns[static_cast<std::size_t>(index)], row[i]);
    } else {
      extras_.emplace_back(row.keys()[i], row[i]);
    }
  }
}

void DBModelObject::set_attribute(std::string_view name, DBValue value) {
  if (const auto index = class_->model().column_index(name)) {
    values_[*index] = std::move(value);
    return;
  }
  for (auto& [extra_name, extra_value] : extras_) {
    if (extra_name == name) {
      extra_value = std::move(value);
      return;
    }
  }
  extras_.emplace_back(std::string(name), std::move(value));
}

bool DBModelObject::has(std::string_view name) const { return attribute(name).has_value(); }

std::optional<DBValue> DBModelObject::attribute(std::string_view name) const {
  if (const auto index = class_->model().column_index(name)) return values_[*index];
  for (const auto& [extra_name, extra_value] : extras_) {
    if (extra_name == name) return extra_value;
  }
  return std::nullopt;
}

const DBValue& DBModelObject::get(std::string_view name) const {
  if (const auto index = class_->model().column_index(name)) return value_at(*index);
  for (const auto& [extra_name, extra_value] : extras_) {
    if (extra_name == name) return extra_value;
  }
  quarn_fail("Field {} is not set on {}", name, class_->name());
}

const DBValue& DBModelObject::value_at(std::size_t column) const {
  const auto& value = values_.at(column);
  if (!value) {
    quarn_fail("Field {} is not set on {}", class_->model().declaration().fields[column].name, class_->name());
  }
  return *value;
}

std::optional<std::int64_t> DBModelObject::id() const {
  auto value = attribute("id");
  if (!value || value->is_null()) return std::nullopt;
  return value->as_int64();
}

DBFields DBModelObject::get_fields() const {
  DBFields fields;
  const auto columns = class_->model().declaration().fields;
  fields.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) fields.emplace_back(std::string(columns[i].name), value_at(i));
  return fields;
}

std::vector<DBValue> DBModelObject::primary_keys() const {
  std::vector<DBValue> values;
  for (const std::string& name : class_->model().primary_keys()) values.push_back(get(name));
  return values;
}

std::string DBModelObject::primary_key_condition() const {
  return join_quoted(class_->model().primary_keys(), " AND ", " = ?");
}

std::int64_t DBModelObject::update_fields(const DBFields& fields_and_values) {
  return status_ == DBStatus::EXISTS ? update(fields_and_values) : insert(fields_and_values);
}

std::int64_t DBModelObject::insert(const DBFields& fields) {
  const DBTableModel& model = class_->model();
  std::vector<std::string> names;
  DBParams params;
  names.reserve(fields.size());
  params.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    const ColumnDescription* column = model.column(name);
    quarn_assert(column != nullptr, "Field {} is not specified in the db model", name);
    names.push_back(name);
    params.push_back(model.to_db(column, name, value));
  }
  const auto& primary_keys = model.primary_keys();
  auto given = [&](std::string_view key) {
    for (const auto& field : fields) {
      if (field.first == key) return true;
    }
    return false;
  };
  if (primary_keys.size() > 1) {
    for (const std::string& key : primary_keys) {
      quarn_assert(given(key), "Must pass in primary key field '{}' for new insert since we have multiple primary keys",
                   key);
    }
  }
  std::string marks;
  for (std::size_t i = 0; i < names.size(); ++i) marks += i == 0 ? "?" : ", ?";
  const std::int64_t row_id = class_->db()->insert(
      fmt::format("INSERT INTO {}({}) VALUES ({})", DB::quote_identifier(class_->table_name()),
                  join_quoted(names, ", ", ""), marks),
      params);
  for (const auto& [name, value] : fields) set_attribute(name, value);
  if (primary_keys.size() == 1) {
    set_attribute("id", DBValue(row_id));
    // An integer key that was not given is the row id: keep it, so the row can be updated later.
    const ColumnDescription* key = model.column(primary_keys.front());
    if (!given(primary_keys.front()) && key != nullptr && key->type == ColumnKind::INTEGER) {
      set_attribute(primary_keys.front(), DBValue(row_id));
    }
  }
  status_ = DBStatus::EXISTS;
  return 1;
}

std::int64_t DBModelObject::update(const DBFields& fields) {
  const DBTableModel& model = class_->model();
  std::vector<std::string> names;
  DBParams params;
  for (const auto& [name, value] : fields) {
    const ColumnDescription* column = model.column(name);
    quarn_assert(column != nullptr, "Field {} is not valid", name);
    names.push_back(name);
    params.push_back(model.to_db(column, name, value));
  }
  for (DBValue& key : primary_keys()) params.push_back(std::move(key));
  const std::int64_t changed =
      class_->db()->update(fmt::format("UPDATE {} SET\n{} WHERE {}", DB::quote_identifier(class_->table_name()),
                                       join_quoted(names, ", ", " = ?"), primary_key_condition()),
                           params);
  for (const auto& [name, value] : fields) set_attribute(name, value);
  return changed;
}

void DBModelObject::delete_row() {
  class_->db()->delete_rows(
      fmt::format("DELETE FROM {} WHERE {}", DB::quote_identifier(class_->table_name()), primary_key_condition()),
      primary_keys());
  status_ = DBStatus::DELETED;
}

std::string DBModelObject::text_of(std::string_view name) const {
  const auto value = attribute(name);
  return value ? value->to_string() : "None";
}

std::string DBModelObject::to_string() const {
  std::vector<DBValue> keys;
  for (const std::string& name : class_->model().primary_keys()) keys.push_back(attribute(name).value_or(DBValue()));
  return fmt::format("{} {}", class_->name(), tuple_repr(keys));
}

}  // namespace quarn
