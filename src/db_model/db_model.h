// The declarative table layer over `DB`.
//
// A table layout is a constexpr `TableDeclaration` (name, ordered columns with their kind, NOT NULL
// and COLLATE NOCASE flags and value conversions, keys) from which the layer generates the table's
// DDL. Every layout a table ever had stays declared as its own table class ("...Version<N>"), so that
// migrations can open a file at an old layout; the newest is aliased "...CurrentVersion".
//
// Pieces:
//   DBTableModel    the run-time side of one declaration: the name the table has now (a migration
//                   may point an old declaration at a renamed table), its primary key, its DDL.
//   DBModelFamily   the one open `DB` of a set of tables living in one file ("sync.db" for `DBModel`,
//                   "monitor_state.db" for `QuarnMonitorStateDBModel`, ...).
//   DBModelClass    a table class: a declaration bound to a family, with the class operations
//                   (find, find_unique, find_all, count, find_where, delete_where, delete_all).
//   DBModelObject   a row object: one attribute per column it was given or read, and its status.
//   DBTable<Row>    the typed face of a table class: Row's static class operations return Row objects.
//
// Thread safety: families and table models guard their state with their own small mutexes, taken
// for no longer than a copy; a table model's statements that a thread used last are found again
// without a lock (per-thread slots checked against the model's generation); every statement runs
// under the family's `DB` lock. A row object is a
// value: one thread at a time. Lock order: a caller's locks, a family's opening mutex (only while
// its file is opened), the `DB` lock, then a family's state mutex (a leaf).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db_model/db.h"
#include "db_model/db_row_values.h"
#include "db_model/db_value.h"

namespace quarn {

// ---------------------------------------------------------------------------------------------------
// Declarations.

// The kinds of column. LONG holds an integer up to 2^64 - 1 and is stored as decimal text.
enum class ColumnKind { INTEGER, LONG, STRING, BOOLEAN, FLOAT };
// The SQLite type of a kind: INTEGER, VARCHAR or REAL.
std::string_view sqlite_type(ColumnKind kind);

// A conversion applied to a value before it is written or compared (`to_db`) or after it is read
// (`from_db`).
using DBValueConversion = DBValue (*)(const DBValue&);

struct ColumnDescription {
  std::string_view name;
  ColumnKind type = ColumnKind::STRING;
  bool not_null = false;
  bool nocase = false;
  DBValueConversion to_db = nullptr;
  DBValueConversion from_db = nullptr;
};

enum class KeyType { NONE, PRIMARY, UNIQUE, NON_UNIQUE };

struct KeyDescription {
  KeyType type = KeyType::NONE;
  std::span<const std::string_view> fields;
};

struct TableDeclaration {
  std::string_view table_name;  // empty: derived from the class name (camel case to snake case)
  std::span<const ColumnDescription> fields;
  std::span<const KeyDescription> keys;
  bool ordered = true;  // false: the column order carries no meaning
};

// The position of a column in a column list, at compile time.
template <std::size_t N>
consteval std::size_t column_index(const std::array<ColumnDescription, N>& columns, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (columns[i].name == name) return i;
  }
  throw "no such column";
}

// Column lists built from earlier ones.
template <std::size_t N, std::size_t M>
consteval std::array<ColumnDescription, N + M> concat_columns(const std::array<ColumnDescription, N>& first,
                                                              const std::array<ColumnDescription, M>& second) {
  std::array<ColumnDescription, N + M> result{};
  for (std::size_t i = 0; i < N; ++i) result[i] = first[i];
  for (std::size_t i = 0; i < M; ++i) result[N + i] = second[i];
  return result;
}

template <std::size_t K, std::size_t N>
consteval std::array<ColumnDescription, N - K> without_columns(const std::array<ColumnDescription, N>& columns,
                                                               const std::array<std::string_view, K>& names) {
  std::array<ColumnDescription, N - K> result{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < N; ++i) {
    bool removed = false;
    for (std::string_view name : names) removed = removed || columns[i].name == name;
    if (removed) continue;
    if (out == N - K) throw "column to remove not found";
    result[out++] = columns[i];
  }
  if (out != N - K) throw "column to remove not found";
  return result;
}

template <std::size_t N>
consteval std::array<ColumnDescription, N> replace_column(const std::array<ColumnDescription, N>& columns,
                                                          std::string_view name, const ColumnDescription& column) {
  std::array<ColumnDescription, N> result = columns;
  for (std::size_t i = 0; i < N; ++i) {
    if (result[i].name == name) {
      result[i] = column;
      return result;
    }
  }
  throw "column to replace not found";
}

// Camel case to lower case with underscores: "QuarnItem" -> "quarn_item".
std::string table_name_from_class_name(std::string_view class_name);

// ---------------------------------------------------------------------------------------------------

// Misuse of the table layer that is not an assertion: a family used while it is closed.
class DBModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DBStatus { NEW, EXISTS, DELETED };
std::string_view to_string(DBStatus status);

// The name of a column given with a value. A string literal, as callers write a row
// (`{{"local_id", id}, ...}`), is seen where it lives, for the whole run of the program, and costs
// nothing to make; any other name is copied in and owned. Only a constant expression makes a name
// from a `const char*` (the constructor is consteval), so a name never sees text that changes or
// goes away.
class DBFieldName {
 public:
  DBFieldName() = default;
  consteval DBFieldName(const char* literal) : literal_(literal) {}
  DBFieldName(std::string name) : owned_(std::move(name)) {}
  DBFieldName(std::string_view name) : owned_(name) {}

  std::string_view view() const { return owned_ ? std::string_view(*owned_) : literal_; }
  operator std::string_view() const { return view(); }
  // Where a literal's text lives (the same text for as long as the program runs); nullptr for a name
  // that is owned. Two names at the same literal are the same name.
  const char* literal() const { return owned_ ? nullptr : literal_.data(); }

  friend bool operator==(const DBFieldName& a, const DBFieldName& b) { return a.view() == b.view(); }
  template <typename Text>
    requires std::convertible_to<const Text&, std::string_view>
  friend bool operator==(const DBFieldName& a, const Text& b) {
    return a.view() == std::string_view(b);
  }

 private:
  std::string_view literal_;
  // A name that is not a literal. An optional, so that a literal's name holds no string (which a
  // constant expression could not make).
  std::optional<std::string> owned_;
};

// One column and its value.
struct DBField {
  DBFieldName first;
  DBValue second;

  friend bool operator==(const DBField&, const DBField&) = default;
};

// Columns and values, in the order given: a vector of them. A braced list moves its names and
// values into place where a list of pairs would have them copied (the elements of an initializer
// list are const), so a row given as `{{"name", value}, ...}` costs no copies.
class DBFields : public std::vector<DBField> {
 public:
  // One element of a braced list.
  class Entry {
   public:
    Entry(DBFieldName name, DBValue value) : field_{std::move(name), std::move(value)} {}
    // Any other value is made where the entry keeps it.
    template <typename Value>
      requires(std::constructible_from<DBValue, Value &&> && !std::same_as<std::remove_cvref_t<Value>, DBValue>)
    Entry(DBFieldName name, Value&& value) : field_{std::move(name), DBValue(std::forward<Value>(value))} {}
    Entry(DBField field) : field_(std::move(field)) {}

   private:
    friend class DBFields;
    mutable DBField field_;  // moved from once, by the list it is part of
  };

  DBFields() = default;
  DBFields(std::initializer_list<Entry> entries) {
    reserve(entries.size());
    for (const Entry& entry : entries) push_back(std::move(entry.field_));
  }
  DBFields(std::vector<DBField> fields) : std::vector<DBField>(std::move(fields)) {}
  template <std::input_iterator Iterator>
  DBFields(Iterator first, Iterator last) : std::vector<DBField>(first, last) {}

  // Appends a column: the name is made where the call is written, so a literal stays a view.
  DBField& emplace_back(DBFieldName name, DBValue value) {
    push_back(DBField{std::move(name), std::move(value)});
    return back();
  }
};
// Columns and the value or values to match.
using DBKeyFields = std::vector<std::pair<std::string, DBKeyValue>>;

class DBTableModel {
 public:
  // `declaration` must outlive the model (declarations are constexpr data).
  DBTableModel(std::string_view class_name, const TableDeclaration& declaration);
  DBTableModel(const DBTableModel&) = delete;
  DBTableModel& operator=(const DBTableModel&) = delete;

  const TableDeclaration& declaration() const { return declaration_; }
  // The name the table has now.
  std::string table_name() const;
  // Points the declaration at another table (a migration reading an old layout from a renamed
  // table); `restore_table_name` undoes it.
  void set_table_name(std::string name);
  void restore_table_name();
  const std::string& declared_table_name() const { return declared_table_name_; }

  const std::vector<std::string>& primary_keys() const { return primary_keys_; }
  // The declared position of each primary-key column (-1 for one the declaration lacks).
  const std::vector<int>& primary_key_columns() const { return primary_key_columns_; }
  // The declared position of the column "id", if there is one.
  std::optional<std::size_t> id_column() const { return id_column_; }
  const ColumnDescription* column(std::string_view name) const;
  std::optional<std::size_t> column_index(std::string_view name) const;
  std::vector<std::string> field_names() const;

  // "CREATE TABLE ..." followed by one "CREATE INDEX IF NOT EXISTS ..." per non-unique key. Throws
  // DBModelError for a malformed key.
  std::vector<std::string> create_statements(bool include_if_not_exists = true) const;

  // A value converted for writing or comparing in `column` (nullptr: not declared, passed through
  // after logging the mismatch).
  DBValue to_db(const ColumnDescription* column, std::string_view name, const DBValue& value) const;
  // A value read from the file converted for holding.
  static DBValue from_db(const ColumnDescription& column, const DBValue& value);
  static DBValue from_db(const ColumnDescription& column, DBValue&& value);
  // The same for the value of a row being read.
  static DBValue from_db(const ColumnDescription& column, const DB::RowReader& row, std::size_t index);
  void log_mismatch(std::string_view column) const;

  enum class StatementKind : char {
    INSERT = 'I',
    UPDATE = 'U',
    SELECT_ALL = 'A',      // every column of every row (no columns named)
    SELECT_BY_KEYS = 'S',  // every column of the rows with the given columns' values
    DELETE_BY_KEY = 'D',   // the row with the given primary-key values (the primary key named)
  };
  // A statement of this table made for one list of columns: its text and the declared position of
  // each column of the list (-1 for a column the declaration lacks). Made once per kind and list,
  // and kept until the table's name changes.
  struct ColumnStatement {
    StatementKind kind;
    std::vector<std::string> names;  // the column list it was made for
    std::string sql;
    std::vector<int> columns;
    bool has_primary_key = false;          // every primary-key column is in the list
    std::string missing_primary_key;       // the first primary-key column not in the list
    std::size_t converted_count = 0;       // columns of the list whose values are converted for writing
  };
  // Whether a value written to `column` is converted first (`to_db`, or a `long` column).
  static bool converts_for_writing(const ColumnDescription& column) {
    return column.to_db != nullptr || column.type == ColumnKind::LONG;
  }
  // Whether a value read from `column` is converted (`from_db`, or a `long` column), and the declared
  // columns that are: bit i for column i.
  static bool converts_for_reading(const ColumnDescription& column) {
    return column.from_db != nullptr || column.type == ColumnKind::LONG;
  }
  std::uint64_t columns_converted_for_reading() const { return columns_converted_for_reading_; }
  // The statement of `kind` for the columns `names`. INSERT and UPDATE assert that every column is
  // declared ("Field {} is not specified in the db model" / "Field {} is not valid"). A statement
  // that is kept is found without allocating.
  template <typename Names>
  std::shared_ptr<const ColumnStatement> statement(StatementKind kind, const Names& names) const;

  // How the columns of a read map to the declaration: the declared position of each column of the
  // read (-1 for a column the declaration lacks, named in `unknown`). Kept next to the read's
  // column names, which every row of the statement shares, and found again by them.
  struct ColumnMap {
    std::shared_ptr<const std::vector<std::string>> names;
    std::vector<int> columns;
    std::vector<std::string> unknown;
    bool is_declaration_order = false;  // the read has every declared column, in declared order
  };
  std::shared_ptr<const ColumnMap> column_map(const std::shared_ptr<const std::vector<std::string>>& names) const;

 private:
  using StatementKey = std::string;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  static constexpr std::size_t kColumnMapCapacity = 8;

  // The cache key of a statement: the kind, then each column's length and name.
  template <typename Names>
  static void statement_key(StatementKind kind, const Names& names, std::string& key);
  // The statements a thread used last, a few per thread, each found again without a lock: a slot
  // holds a statement with the generation of the model's statements it was found in. Every model
  // takes its generations from one process-wide counter, and takes a new one when its statements
  // are dropped, so that a slot never matches a model it was not filled from, nor a dropped name.
  // Next to the statement, the literal of each of the first kSlotLiterals names it was last found by
  // (nullptr for a name that was not a literal): a name at the same literal is known to match
  // without comparing its text.
  static constexpr std::size_t kSlotLiterals = 16;
  struct StatementSlot {
    std::uint64_t generation = 0;
    std::shared_ptr<const ColumnStatement> statement;
    std::array<const char*, kSlotLiterals> literals{};
  };
  template <typename Names>
  static bool slot_matches(StatementSlot& slot, StatementKind kind, const Names& names);
  static constexpr std::size_t kStatementSlots = 8;
  static StatementSlot& statement_slot(std::uint64_t generation, StatementKind kind) {
    thread_local std::array<StatementSlot, kStatementSlots> slots;
    return slots[(generation * 5 + static_cast<std::size_t>(kind)) % kStatementSlots];
  }
  static std::uint64_t next_generation();
  std::shared_ptr<const ColumnStatement> find_statement(std::string_view key) const;
  std::shared_ptr<const ColumnStatement> make_statement(StatementKind kind, std::string_view key,
                                                        const std::vector<std::string_view>& names) const;

  const TableDeclaration& declaration_;
  const std::string declared_table_name_;
  std::vector<std::string> primary_keys_;
  std::vector<int> primary_key_columns_;
  std::optional<std::size_t> id_column_;
  std::uint64_t columns_converted_for_reading_ = 0;
  mutable std::mutex mutex_;
  std::string table_name_;  // guarded by mutex_
  // Guarded by mutex_; emptied when the table's name changes.
  mutable std::unordered_map<StatementKey, std::shared_ptr<const ColumnStatement>, KeyHash, std::equal_to<>>
      statements_;
  mutable std::vector<std::shared_ptr<const ColumnMap>> column_maps_;  // guarded by mutex_, newest last
  // Changed under mutex_ together with statements_; read without it.
  std::atomic<std::uint64_t> generation_{next_generation()};
};

namespace db_model_detail {
inline std::string_view name_of(const std::string& name) { return name; }
inline std::string_view name_of(std::string_view name) { return name; }
inline std::string_view name_of(const DBField& field) { return field.first.view(); }
template <typename Value>
std::string_view name_of(const std::pair<std::string, Value>& field) {
  return field.first;
}
// The literal a name is seen at, if it is one.
inline const char* literal_of(const DBField& field) { return field.first.literal(); }
template <typename Entry>
const char* literal_of(const Entry&) {
  return nullptr;
}
}  // namespace db_model_detail

template <typename Names>
void DBTableModel::statement_key(StatementKind kind, const Names& names, std::string& key) {
  key.clear();
  key += static_cast<char>(kind);
  for (const auto& entry : names) {
    const std::string_view name = db_model_detail::name_of(entry);
    const std::size_t size = name.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof(size));
    key += name;
  }
}

template <typename Names>
bool DBTableModel::slot_matches(StatementSlot& slot, StatementKind kind, const Names& names) {
  const ColumnStatement& statement = *slot.statement;
  if (statement.kind != kind || statement.names.size() != names.size()) return false;
  std::size_t i = 0;
  for (const auto& entry : names) {
    const char* literal = db_model_detail::literal_of(entry);
    if (i < kSlotLiterals && literal != nullptr && literal == slot.literals[i]) {
      ++i;
      continue;
    }
    if (db_model_detail::name_of(entry) != statement.names[i]) return false;
    if (i < kSlotLiterals) slot.literals[i] = literal;
    ++i;
  }
  return true;
}

template <typename Names>
std::shared_ptr<const DBTableModel::ColumnStatement> DBTableModel::statement(StatementKind kind,
                                                                             const Names& names) const {
  // The statement this thread used last for this kind (a loop of inserts, of look-ups) is found by
  // comparing the names, without a lock.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  StatementSlot& slot = statement_slot(generation, kind);
  if (slot.generation == generation && slot_matches(slot, kind, names)) return slot.statement;
  // One buffer per thread: once it has grown to the longest key, making a key allocates nothing.
  thread_local std::string key;
  statement_key(kind, names, key);
  auto found = find_statement(key);
  if (!found) {
    std::vector<std::string_view> views;
    views.reserve(names.size());
    for (const auto& entry : names) views.push_back(db_model_detail::name_of(entry));
    found = make_statement(kind, key, views);
  }
  // Kept under the generation read before: should the statements have been dropped since, the
  // slot matches no later look-up.
  slot.generation = generation;
  slot.statement = found;
  std::size_t i = 0;
  for (const auto& entry : names) {
    if (i == kSlotLiterals) break;
    slot.literals[i++] = db_model_detail::literal_of(entry);
  }
  return found;
}

class DBModelClass;

class DBModelFamily {
 public:
  explicit DBModelFamily(std::string name);
  DBModelFamily(const DBModelFamily&) = delete;
  DBModelFamily& operator=(const DBModelFamily&) = delete;

  const std::string& name() const { return name_; }

  // Opens the family's file unless it is open (then `db_name` must be the open path), and creates the
  // tables of `classes_to_init` that are missing, in one transaction. `timeout`: the busy timeout.
  void init(std::string_view db_name, const std::vector<const DBModelClass*>& classes_to_init = {},
            double timeout = 10);
  std::optional<std::string> db_name() const;
  void close();
  bool is_open() const;

  // The open database; throws DBModelError while the family is closed.
  std::shared_ptr<DB> db() const;
  std::shared_ptr<DB> db_if_open() const;
  DBLock& lock() const { return db()->lock(); }

  template <typename F>
  auto transaction(F&& body) {
    std::shared_ptr<DB> database = db();
    return database->transaction(std::forward<F>(body));
  }

  void set_db_version(std::int64_t version) { db()->set_version(version); }
  std::int64_t get_db_version() { return db()->version(); }

  // Creates the table of `model_class` and then its indexes in this family's file.
  void init_class(const DBModelClass& model_class, bool include_if_not_exists = true);

 private:
  const std::string name_;
  std::mutex open_mutex_;    // serializes opening the file; taken before mutex_, never under a DB lock
  mutable std::mutex mutex_;  // a leaf: held only to read or replace the two fields below
  std::shared_ptr<DB> db_;  // guarded by mutex_
  std::string db_name_;     // guarded by mutex_
};

class DBModelObject;

// A table class: a declaration and the family its rows are read from.
class DBModelClass {
 public:
  DBModelClass(std::string name, DBTableModel& model, DBModelFamily& family)
      : name_(std::move(name)), model_(model), family_(family) {}
  DBModelClass(const DBModelClass&) = delete;
  DBModelClass& operator=(const DBModelClass&) = delete;

  const std::string& name() const { return name_; }
  DBTableModel& model() const { return model_; }
  DBModelFamily& family() const { return family_; }
  std::string table_name() const { return model_.table_name(); }

  void init_class(bool include_if_not_exists = true) const { family_.init_class(*this, include_if_not_exists); }

  // The row with these primary-key values (bound unchanged), or no value.
  std::optional<DBModelObject> find(const std::vector<DBValue>& primary_key_values) const;
  std::optional<DBModelObject> find_by_key(std::span<const DBValue> primary_key_values) const;
  // The row matching every column (values converted for writing); more than one is an assertion.
  std::optional<DBModelObject> find_unique(const DBFields& fields) const;
  // Every row, or the rows matching every column of `by_fields` (a list value: any of its values).
  std::vector<DBModelObject> find_all(const DBKeyFields& by_fields = {}, const OrderByList& order_by_list = {}) const;
  // The aggregate ("COUNT(*)", "MAX(x)") over the whole table.
  DBValue find_all_aggregate(std::string_view aggregate) const;
  // Raw rows of the named columns.
  std::vector<UnicodeIndexableRow> find_all_columns(const std::vector<std::string>& returned_field_names,
                                                    const DBKeyFields& by_fields = {},
                                                    const OrderByList& order_by_list = {}) const;
  std::int64_t count() const;
  // Every row, as `find_all()` reads them, each handed to `add` as it is read; `restart` is called
  // before, and again should a failed read be retried, to drop what was handed over.
  void read_all(const std::function<void()>& restart, const std::function<void(DBModelObject&&)>& add) const;
  std::vector<std::string> field_names() const { return model_.field_names(); }
  std::vector<DBModelObject> find_where(std::string_view where_clause, const DBParams& params = {}) const;
  void delete_where(std::string_view where_clause, const DBParams& params = {}) const;
  void delete_all() const;

  std::shared_ptr<DB> db() const { return family_.db(); }

 private:
  std::vector<DBModelObject> to_objects(std::vector<UnicodeIndexableRow>&& rows) const;
  // The objects of the rows a read gives, made as SQLite steps to each row.
  std::vector<DBModelObject> read_objects(std::string_view sql, DBParamsRef params) const;
  void read_rows(std::string_view sql, DBParamsRef params, const std::function<void()>& restart,
                 const std::function<void(DBModelObject&&)>& add) const;
  [[noreturn]] static void assert_unique(const std::vector<std::string>& names, DBParamsRef values);
  void split_key_fields(const DBKeyFields& by_fields, std::vector<std::string>& names,
                        std::vector<DBKeyValue>& values) const;

  const std::string name_;
  DBTableModel& model_;
  DBModelFamily& family_;
};

class DBModelObject {
 public:
  // A new row: inserts it at once with the given columns.
  DBModelObject(const DBModelClass& model_class, const DBFields& fields);
  virtual ~DBModelObject() = default;
  DBModelObject(const DBModelObject&) = default;
  DBModelObject(DBModelObject&&) = default;
  DBModelObject& operator=(const DBModelObject&) = default;
  DBModelObject& operator=(DBModelObject&&) = default;

  const DBModelClass& model_class() const { return *class_; }
  DBStatus status() const { return status_; }

  // On a row that exists: updates the given columns of this row (matched by its current primary-key
  // values) and returns the number of rows changed. Otherwise inserts a row with the given columns
  // and returns 1; with a one-column primary key the attribute `id` becomes the new row id.
  std::int64_t update_fields(const DBFields& fields_and_values);
  // Every declared column with its value; every column must be set.
  DBFields get_fields() const;
  std::vector<DBValue> primary_keys() const;
  // Deletes the row matched by its primary-key values.
  void delete_row();

  bool has(std::string_view name) const;
  // The attribute's value; asserts that it is set.
  DBValue get(std::string_view name) const;
  std::optional<DBValue> attribute(std::string_view name) const;
  // The row id of the last insert through this object (the attribute `id`).
  std::optional<std::int64_t> id() const;

  // "<class name> <primary-key tuple>"; row classes give their own forms.
  virtual std::string to_string() const;

 protected:
  // A declared column by position; asserts that it is set.
  DBValue value_at(std::size_t column) const;
  // The same, seen where the row holds it: valid until the row is next changed.
  DBValueView view_at(std::size_t column) const;
  // Typed reads of a declared column, as DBValue's optional reads (asserting that it is set).
  std::optional<std::int64_t> int_at(std::size_t column) const;
  std::optional<std::uint64_t> uint_at(std::size_t column) const;
  std::optional<double> real_at(std::size_t column) const { return value_at(column).optional_double(); }
  std::optional<bool> bool_at(std::size_t column) const;
  std::optional<std::string> text_at(std::size_t column) const;
  // The attribute's text form for a row's text form: "None" when it is unset or empty.
  std::string text_of(std::string_view name) const;

 private:
  friend class DBModelClass;
  struct ExistingRow {};
  DBModelObject(const DBModelClass& model_class, ExistingRow, UnicodeIndexableRow&& row,
                const DBTableModel::ColumnMap& column_map);
  DBModelObject(const DBModelClass& model_class, ExistingRow, const DB::RowReader& row,
                const DBTableModel::ColumnMap& column_map);
  // The attribute `id`: the row id of the last insert through this object, in the declared column
  // `id` if there is one.
  static constexpr std::string_view kRowIdAttribute = "id";
  void set_row_id(std::int64_t row_id);
  // The attribute `name` without a declared column, or nullptr; the row id is made in `row_id`.
  const DBValue* extra(std::string_view name, DBValue& row_id) const;
  // Sets the attributes of the fields of `statement` once they are written: each keeps the value it
  // was given, which `given` views (one view per field, in order).
  void keep_written_values(const DBTableModel::ColumnStatement& statement, std::span<const DBValueView> given);
  std::int64_t insert(const DBFields& fields);
  std::int64_t update(const DBFields& fields);

  const DBModelClass* class_;
  DBStatus status_ = DBStatus::NEW;
  bool is_set(std::size_t column) const { return (set_columns_ >> column) & 1U; }
  [[noreturn]] void fail_not_set(std::size_t column) const;
  void set_value(std::size_t column, const DBValue& value) {
    values_.set(column, value);
    set_columns_ |= std::uint64_t{1} << column;
  }

  DBRowValues values_;  // by declared column; meaningful where set
  std::uint64_t set_columns_ = 0;  // bit i: declared column i is set
  std::vector<std::pair<std::string, DBValue>> extras_;  // attributes without a declared column
  std::optional<std::int64_t> row_id_;  // the attribute `id` when no column holds it
};

// Family operations as static functions of a family base or a table class.
template <typename Base>
class DBFamilyOperations {
 public:
  static void init(std::string_view db_name, const std::vector<const DBModelClass*>& classes_to_init = {},
                   double timeout = 10) {
    Base::family().init(db_name, classes_to_init, timeout);
  }
  static std::optional<std::string> db_name() { return Base::family().db_name(); }
  static void close() { Base::family().close(); }
  static bool is_open() { return Base::family().is_open(); }
  static std::shared_ptr<DB> db() { return Base::family().db(); }
  template <typename F>
  static auto transaction(F&& body) {
    return Base::family().transaction(std::forward<F>(body));
  }
  static void set_db_version(std::int64_t version) { Base::family().set_db_version(version); }
  static std::int64_t get_db_version() { return Base::family().get_db_version(); }
};

template <typename Row>
struct DBRowFamily {
  static DBModelFamily& family() { return Row::model_class().family(); }
};

// The typed face of a table class. `Row` derives from DBTable<Row>, inherits its constructors and
// defines `static const DBModelClass& model_class()`.
template <typename Row>
class DBTable : public DBModelObject, public DBFamilyOperations<DBRowFamily<Row>> {
 public:
  // A new row, inserted at once.
  explicit DBTable(const DBFields& fields) : DBModelObject(Row::model_class(), fields) {}
  explicit DBTable(DBModelObject&& object) : DBModelObject(std::move(object)) {}

  static DBModelFamily& family() { return Row::model_class().family(); }
  static std::string table_name() { return Row::model_class().table_name(); }
  static void init_class(bool include_if_not_exists = true) { Row::model_class().init_class(include_if_not_exists); }

  static std::optional<Row> find(const std::vector<DBValue>& primary_key_values) {
    return wrap(Row::model_class().find_by_key(primary_key_values));
  }
  template <typename... Values>
    requires(sizeof...(Values) > 0 && (std::is_constructible_v<DBValue, Values> && ...))
  static std::optional<Row> find(Values&&... primary_key_values) {
    const std::array<DBValue, sizeof...(Values)> values{DBValue(std::forward<Values>(primary_key_values))...};
    return wrap(Row::model_class().find_by_key(values));
  }
  static std::optional<Row> find_unique(const DBFields& fields) { return wrap(Row::model_class().find_unique(fields)); }
  static std::vector<Row> find_all(const DBKeyFields& by_fields = {}, const OrderByList& order_by_list = {}) {
    if (by_fields.empty() && order_by_list.empty()) {
      std::vector<Row> rows;
      Row::model_class().read_all([&] { rows.clear(); },
                                  [&](DBModelObject&& object) { rows.emplace_back(std::move(object)); });
      return rows;
    }
    return wrap_all(Row::model_class().find_all(by_fields, order_by_list));
  }
  static DBValue find_all_aggregate(std::string_view aggregate) {
    return Row::model_class().find_all_aggregate(aggregate);
  }
  static std::vector<UnicodeIndexableRow> find_all_columns(const std::vector<std::string>& returned_field_names,
                                                           const DBKeyFields& by_fields = {},
                                                           const OrderByList& order_by_list = {}) {
    return Row::model_class().find_all_columns(returned_field_names, by_fields, order_by_list);
  }
  static std::int64_t count() { return Row::model_class().count(); }
  static std::vector<std::string> field_names() { return Row::model_class().field_names(); }
  static std::vector<Row> find_where(std::string_view where_clause, const DBParams& params = {}) {
    return wrap_all(Row::model_class().find_where(where_clause, params));
  }
  static void delete_where(std::string_view where_clause, const DBParams& params = {}) {
    Row::model_class().delete_where(where_clause, params);
  }
  static void delete_all() { Row::model_class().delete_all(); }
  static Row create(const DBFields& fields) { return Row(fields); }

 private:
  static std::optional<Row> wrap(std::optional<DBModelObject> object) {
    if (!object) return std::nullopt;
    return Row(std::move(*object));
  }
  static std::vector<Row> wrap_all(std::vector<DBModelObject> objects) {
    std::vector<Row> rows;
    rows.reserve(objects.size());
    for (auto& object : objects) rows.emplace_back(std::move(object));
    return rows;
  }
};

// A class name given as a template argument.
template <std::size_t N>
struct DBClassName {
  char text[N]{};
  consteval DBClassName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A table class of one declared layout in a family, with no behaviour of its own: the "...Version<N>"
// classes that migrations use to read and write a table at that layout.
template <DBClassName Name, const TableDeclaration& Declaration, typename Family>
class DBTableVersion : public DBTable<DBTableVersion<Name, Declaration, Family>> {
 public:
  using DBTable<DBTableVersion>::DBTable;

  static DBTableModel& table_model() {
    static DBTableModel model(Name.view(), Declaration);
    return model;
  }
  static const DBModelClass& model_class() {
    static const DBModelClass model_class(std::string(Name.view()), table_model(), Family::family());
    return model_class;
  }
};

// The family base of "sync.db".
class DBModel : public DBFamilyOperations<DBModel> {
 public:
  static DBModelFamily& family();
};

}  // namespace quarn

template <>
struct fmt::formatter<quarn::DBFieldName> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const quarn::DBFieldName& name, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(name.view(), ctx);
  }
};

template <typename T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<quarn::DBModelObject, T>>>
    : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const T& object, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(object.to_string(), ctx);
  }
};
