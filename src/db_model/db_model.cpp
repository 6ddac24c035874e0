/*
 * Maps declared tables to row objects and back. A table model builds SQL texts and column maps and
 * keeps them for reuse under its mutex; a family owns the one open database, which classes and
 * objects fetch again for each call. Reads turn SQLite rows into objects, converting columns whose
 * stored form differs and marking set columns in a 64-bit mask. Writes go the other way: the
 * statement runs first with converted values, and the object takes the unconverted ones
 * afterwards, so a failed write leaves its values unchanged. A family must be initialised before
 * its classes read or write.
 */
#include "db_model/db_model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "desktop_utils/quarn_assert.h"
#include "log/log.h"
#include "os/text.h"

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

// Quoted names joined by `separator`, each followed by `suffix`.
std::string join_quoted_views(const std::vector<std::string_view>& names, std::string_view separator,
                              std::string_view suffix) {
  // Names a and b with separator " AND " and suffix " = ?" give a = ? AND b = ?, each name quoted.
  // The suffix also follows the last name, the separator does not.
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += separator;
    text += DB::quote_identifier(names[i]);
    text += suffix;
  }
  return text;
}

// Gives "?, ?, ?" for 3 and an empty text for 0.
std::string question_marks(std::size_t count) {
  std::string marks;
  for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
  return marks;
}

constexpr std::array<std::string_view, 0> kNoColumns{};

std::vector<std::string> class_names(const std::vector<const DBModelClass*>& classes) {
  std::vector<std::string> names;
  names.reserve(classes.size());
  for (const DBModelClass* model_class : classes) names.push_back(model_class->name());
  return names;
}

// The value of the eight decimal digits at `text`, if they are all digits (read as one word where
// the first character is its lowest byte).
bool eight_digits(const char* text, std::uint64_t& value) {
  // The arithmetic below needs the first character in the lowest byte. Elsewhere this reports
  // failure, and the caller reads the same digits one at a time.
  if constexpr (std::endian::native != std::endian::little) return false;
  std::uint64_t word = 0;
  std::memcpy(&word, text, sizeof(word));
  // Each byte is '0' to '9': its high half is 3, and so it stays after adding 6.
  if (((word & 0xF0F0F0F0F0F0F0F0u) | (((word + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) !=
      0x3333333333333333u) {
    // The colon just after '9' is 0x3A, and adding 6 makes it 0x40, whose high half is no longer
    // 3; '/' (0x2F) already fails on its own high half. A carry out of a byte cannot hide a bad
    // character, since a byte that large has a wrong high half itself.
    return false;
  }
  word -= 0x3030303030303030u;
  // For "12345678" the even bytes now hold 12, 34, 56 and 78. No byte exceeds 99, so nothing
  // carries into a neighbour; the odd bytes hold leftovers that the masks below drop.
  word = word * 10 + (word >> 8);  // pairs of digits
  // Both products add up in the upper 32 bits: 12 * 1000000 + 56 * 100 from the first, 34 * 10000
  // + 78 from the second, together 12345678. The lower half stays far below 32 bits, so it carries
  // nothing upwards, and the shift discards it.
  word = (((word & 0x000000FF000000FFu) * (100 + (std::uint64_t{1000000} << 32))) +
          (((word >> 16) & 0x000000FF000000FFu) * (1 + (std::uint64_t{10000} << 32)))) >>
         32;
  value = static_cast<std::uint32_t>(word);
  return true;
}

// The integer that a `long` column's decimal text holds.
DBValue parse_long_text(std::string_view text) {
  // 20 is the length of the largest unsigned 64-bit number, 18446744073709551615. Longer text goes
  // to the general path below, where leading zeros may still let it fit.
  if (!text.empty() && text.size() <= 20) {
    // Digits alone, as std::from_chars reads them: 19 of them always fit, a 20th is checked.
    std::uint64_t number = 0;
    const std::size_t safe = std::min<std::size_t>(text.size(), 19);
    std::size_t i = 0;
    // A text of 17 digits takes two rounds of eight here and one digit in the next loop. A group
    // with any other character ends this loop without moving i, and the next loop then stops
    // exactly at that character.
    for (std::uint64_t eight = 0; i + 8 <= safe && eight_digits(text.data() + i, eight); i += 8) {
      number = number * 100000000 + eight;
    }
    for (; i < safe; ++i) {
      const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[i]) - '0');
      if (digit > 9) break;
      number = number * 10 + digit;
    }
    // True when the first `safe` characters were all digits; otherwise the number so far is
    // dropped and the text is read again below.
    if (i == safe) {
      if (i == text.size()) return DBValue(number);
      const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[i]) - '0');
      // Tests for overflow before multiplying. With number 1844674407370955161 a last digit 5
      // passes, as (UINT64_MAX - 5) / 10 is that same number, while 6 gives a limit one lower and
      // fails. The text then falls through to std::from_chars, which reports it out of range.
      if (digit <= 9 && number <= (UINT64_MAX - digit) / 10) return DBValue(number * 10 + digit);
    }
  }
  // Takes what the digit loops did not settle: negative numbers, long texts and malformed ones.
  // Requiring ptr == end refuses trailing characters, as in "12a", and empty text fails because
  // std::from_chars finds no digits. A leading '+' is refused too.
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
  throw DBValueTypeError(fmt::format("invalid literal for a long column: {}", DBValue(text).repr()));
}

// Room for the decimal text of a 64-bit integer.
using LongDigits = std::array<char, 24>;

// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  // Pair n sits at 2n and 2n + 1, so 47 is the '4' at 94 and the '7' at 95.
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Writes the decimal digits of `value` to end at `end` and returns where they begin: two digits at
// a time, in parts of eight done in 32 bits.
char* write_decimal(char* end, std::uint64_t value) {
  auto write_pair = [&end](std::uint32_t pair) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[pair * 2], 2);
  };
  // 1234567890 splits into part 34567890, written as 90, 78, 56, 34 from the right, and value 12
  // for the code below. Four pairs are written whatever the part holds, which keeps inner zeros:
  // 100000005 yields 00000005 here and then a single 1.
  while (value >= 100000000) {
    auto part = static_cast<std::uint32_t>(value % 100000000);
    value /= 100000000;
    for (int k = 0; k < 4; ++k) {
      write_pair(part % 100);
      part /= 100;
    }
  }
  auto rest = static_cast<std::uint32_t>(value);
  while (rest >= 100) {
    write_pair(rest % 100);
    rest /= 100;
  }
  // A single remaining digit is written alone, so the text has no leading zero, and 0 itself comes
  // out as "0".
  if (rest >= 10) {
    write_pair(rest);
  } else {
    *--end = static_cast<char>('0' + rest);
  }
  return end;
}

// The decimal text of the integer `value` holds, as DBValue::to_string writes it, made in `digits`.
std::string_view long_text(const DBValue& value, LongDigits& digits) {
  // The text is built backwards from the end of `digits`, and the returned view points into that
  // buffer, so it lasts only as long as the buffer stays alive and unchanged. The longest texts
  // have 20 characters: 20 digits, or a minus sign and 19 digits.
  char* const end = digits.data() + digits.size();
  char* begin = nullptr;
  if (const auto* large = value.get_if<std::uint64_t>()) {
    begin = write_decimal(end, *large);
  } else {
    const std::int64_t number = value.as_int64();
    // Negating as unsigned gives the right magnitude even for the lowest 64-bit value,
    // -9223372036854775808, whose signed negation would overflow.
    begin = write_decimal(end, number < 0 ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number));
    if (number < 0) *--begin = '-';
  }
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// Null and values that are already integers pass unchanged; only text is parsed, and text that is
// not a 64-bit integer raises DBValueTypeError.
DBValue parse_long(const DBValue& value) {
  if (!value.is_text()) return value;
  return parse_long_text(value.as_text());
}

}  // namespace

// LONG is declared as text because to_db writes its integers as decimal digits. SQLite therefore
// compares and orders such a column as text, where "10" comes before "9". A kind outside the
// enumeration falls back to VARCHAR.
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

// Puts an underscore before each capital after the first character and lowers it: "SyncItem" gives
// "sync_item", and a run of capitals is split letter by letter, so "DBItem" gives "d_b_item".
std::string table_name_from_class_name(std::string_view class_name) {
  std::string name;
  for (std::size_t i = 0; i < class_name.size(); ++i) {
    const char c = class_name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0) name += '_';
      name += os::ascii_lower(c);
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
  // A row object marks its set columns in one 64-bit word.
  if (declaration_.fields.size() > 64) throw DBModelError(fmt::format("{} declares more than 64 columns", class_name));
  // Only the first PRIMARY entry defines the row's key; the break leaves out any later one.
  for (const KeyDescription& key : declaration_.keys) {
    if (key.type != KeyType::PRIMARY) continue;
    for (std::string_view field : key.fields) primary_keys_.emplace_back(field);
    break;
  }
  for (const std::string& key : primary_keys_) {
    // The two key lists run in parallel. A key field that is not among the declared columns gets
    // -1, which tells DBModelObject::primary_keys to look its value up by name.
    const auto index = column_index(key);
    primary_key_columns_.push_back(index ? static_cast<int>(*index) : -1);
  }
  id_column_ = column_index("id");
  // Bit i stands for declared column i. The row constructor walks these bits, so a read spends no
  // time on columns that are held as SQLite stores them.
  for (std::size_t i = 0; i < declaration_.fields.size(); ++i) {
    if (converts_for_reading(declaration_.fields[i])) columns_converted_for_reading_ |= std::uint64_t{1} << i;
  }
}

std::string DBTableModel::table_name() const {
  std::lock_guard guard(mutex_);
  return table_name_;
}

// One counter serves all table models, so two renames never share a number, even on different
// tables, and the numbers start at 1. Relaxed order is enough for that; the release store at the
// rename is what publishes the change.
std::uint64_t DBTableModel::next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void DBTableModel::set_table_name(std::string name) {
  std::lock_guard guard(mutex_);
  table_name_ = std::move(name);
  // The kept statements contain the old name, so they go in the same locked step as the rename. A
  // caller that already holds one keeps it alive through its shared pointer, still naming the old
  // table.
  statements_.clear();
  generation_.store(next_generation(), std::memory_order_release);
}

void DBTableModel::restore_table_name() {
  std::lock_guard guard(mutex_);
  table_name_ = declared_table_name_;
  statements_.clear();
  generation_.store(next_generation(), std::memory_order_release);
}

std::shared_ptr<const DBTableModel::ColumnStatement> DBTableModel::find_statement(std::string_view key) const {
  std::lock_guard guard(mutex_);
  auto it = statements_.find(key);
  if (it == statements_.end()) return nullptr;
  return it->second;
}

// Builds the statement for one kind and list of names and keeps it under `key`. Writes require
// every name to be a declared column; the other kinds record -1 for an unknown name, which
// find_unique then handles. The order of `names` is the order of the question marks, so callers
// must bind their values in that order.
std::shared_ptr<const DBTableModel::ColumnStatement> DBTableModel::make_statement(
    StatementKind kind, std::string_view key, const std::vector<std::string_view>& names) const {
  auto made = std::make_shared<ColumnStatement>();
  made->kind = kind;
  made->names.assign(names.begin(), names.end());
  made->columns.reserve(names.size());
  for (std::string_view name : names) {
    const auto index = column_index(name);
    if (kind == StatementKind::INSERT) quarn_assert(index.has_value(), "Field {} is not specified in the db model", name);
    if (kind == StatementKind::UPDATE) quarn_assert(index.has_value(), "Field {} is not valid", name);
    made->columns.push_back(index ? static_cast<int>(*index) : -1);
    // WrittenParams sizes its conversion buffers from this count, so the test here and the one in
    // its constructor must stay the same.
    if (index && converts_for_writing(declaration_.fields[*index])) ++made->converted_count;
  }
  // Starts true, so a table without a primary key counts as having it. With keys a and b and only
  // b given, the flag turns false and a is remembered; when several are missing, the first in key
  // order is kept for the error message.
  made->has_primary_key = true;
  for (const std::string& key_column : primary_keys_) {
    if (std::find(names.begin(), names.end(), key_column) != names.end()) continue;
    if (made->has_primary_key) made->missing_primary_key = key_column;
    made->has_primary_key = false;
  }
  std::vector<std::string_view> key_columns(primary_keys_.begin(), primary_keys_.end());

  // The text holds the table's name: it is made and kept under the same lock that renames the
  // table, so that no statement of an old name is kept after a rename.
  std::lock_guard guard(mutex_);
  const std::string table = DB::quote_identifier(table_name_);
  switch (kind) {
    case StatementKind::INSERT:
      made->sql = fmt::format("INSERT INTO {}({}) VALUES ({})", table, join_quoted_views(names, ", ", ""),
                              question_marks(names.size()));
      break;
    case StatementKind::UPDATE:
      // The new values are bound first and the key values after them: columns a and b with key id
      // give a = ?, b = ? WHERE id = ?. DBModelObject::update fills its parameters in that order.
      made->sql = fmt::format("UPDATE {} SET\n{} WHERE {}", table, join_quoted_views(names, ", ", " = ?"),
                              join_quoted_views(key_columns, " AND ", " = ?"));
      break;
    case StatementKind::SELECT_ALL:
      // The text DB::select makes without columns, condition or order.
      made->sql = fmt::format("SELECT * FROM {}", table);
      break;
    case StatementKind::SELECT_BY_KEYS:
      // The text DB::select_rows_by_keys makes for single values.
      made->sql = fmt::format("SELECT * FROM {} WHERE {}", table, join_quoted_views(names, " AND ", "=?"));
      break;
    case StatementKind::DELETE_BY_KEY:
      made->sql = fmt::format("DELETE FROM {} WHERE {}", table, join_quoted_views(key_columns, " AND ", " = ?"));
      break;
  }
  // Looking a statement up and making it lock separately, so two threads may build the same one.
  // The first to arrive is kept and both callers get it; the second copy is dropped.
  return statements_.try_emplace(std::string(key), std::move(made)).first->second;
}

// Works out where each column of a result goes in the declared table. Names without a declared
// column get -1 and are also listed in `unknown`, for the caller to log.
std::shared_ptr<const DBTableModel::ColumnMap> DBTableModel::column_map(
    const std::shared_ptr<const std::vector<std::string>>& names) const {
  {
    std::lock_guard guard(mutex_);
    // Lists of names are compared by address, not by text, starting with the newest. An address
    // cannot come to mean other names meanwhile, because each kept map owns a share of its list.
    for (auto it = column_maps_.rbegin(); it != column_maps_.rend(); ++it) {
      if ((*it)->names == names) return *it;
    }
  }
  auto made = std::make_shared<ColumnMap>();
  made->names = names;
  made->columns.reserve(names->size());
  for (const std::string& name : *names) {
    const auto index = column_index(name);
    if (!index) made->unknown.push_back(name);
    made->columns.push_back(index ? static_cast<int>(*index) : -1);
  }
  // Needs the same number of columns and each in its declared place. Only then may the row
  // constructor take the row as a whole instead of placing column by column.
  made->is_declaration_order = names->size() == declaration_.fields.size();
  for (std::size_t i = 0; made->is_declaration_order && i < names->size(); ++i) {
    made->is_declaration_order = made->columns[i] == static_cast<int>(i);
  }
  std::lock_guard guard(mutex_);
  // At capacity the map added first is dropped; a reader still using it holds its own share. Two
  // threads may add equal maps for one list, and either one serves.
  if (column_maps_.size() >= kColumnMapCapacity) column_maps_.erase(column_maps_.begin());
  column_maps_.push_back(made);
  return made;
}

const ColumnDescription* DBTableModel::column(std::string_view name) const {
  for (const ColumnDescription& column : declaration_.fields) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

// A linear search by exact, case-sensitive name; the first match wins if a name is declared twice.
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
  // Read once, so that the table and all its indexes carry the same name even if another thread
  // renames the table meanwhile.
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
    // A null data pointer means no field list was given at all, which gets its own message; an
    // empty list that does point somewhere reaches the next check.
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
        // Plain keys cannot be part of CREATE TABLE in SQLite, so each becomes a statement of its
        // own. Key (path, name) on table item gives the index item_path_name_index.
        indexes.push_back(fmt::format("CREATE INDEX IF NOT EXISTS {}_{}_index on {} ({})", name, join(fields, "_"),
                                      name, join(fields, ", ")));
        break;
    }
  }
  std::vector<std::string> statements;
  statements.push_back(fmt::format("CREATE TABLE {} {} ({}\n)", include_if_not_exists ? "IF NOT EXISTS" : "", name,
                                   join(clauses, ",")));
  // The indexes follow the table they refer to, so the statements must be run in the order
  // returned.
  statements.insert(statements.end(), indexes.begin(), indexes.end());
  return statements;
}

void DBTableModel::log_mismatch(std::string_view column) const {
  QLOG_ERROR("Mismatch between schema and DBModel in table '{:>}'. Column '{:>}' does not exist in the DBModel.",
             table_name(), column);
}

// Applies the column's own conversion first and turns the integer it leaves for a LONG column into
// decimal text, 42 into "42". Null and other kinds in a LONG column pass as they are. An unknown
// column is logged, and its value is used unconverted, so the query still runs.
DBValue DBTableModel::to_db(const ColumnDescription* column, std::string_view name, const DBValue& value) const {
  if (column == nullptr) {
    log_mismatch(name);
    return value;
  }
  DBValue converted = column->to_db != nullptr ? column->to_db(value) : value;
  if (column->type == ColumnKind::LONG && converted.is_integer()) {
    LongDigits digits;
    converted = DBValue(long_text(converted, digits));
  }
  return converted;
}

// The column's own conversion runs before the LONG parsing, so for a LONG column it receives the
// stored decimal text and not an integer, and what it returns may still be text that is parsed
// here.
DBValue DBTableModel::from_db(const ColumnDescription& column, const DBValue& value) {
  DBValue converted = column.from_db != nullptr ? column.from_db(value) : value;
  if (column.type == ColumnKind::LONG) converted = parse_long(converted);
  return converted;
}

// Takes over the value without a copy when the column needs no conversion.
DBValue DBTableModel::from_db(const ColumnDescription& column, DBValue&& value) {
  if (column.from_db == nullptr && column.type != ColumnKind::LONG) return std::move(value);
  return from_db(column, static_cast<const DBValue&>(value));
}

DBValue DBTableModel::from_db(const ColumnDescription& column, const DB::RowReader& row, std::size_t index) {
  if (column.from_db == nullptr) {
    if (column.type != ColumnKind::LONG) return row.value(index);
    // The usual case of a `long` column: its text is parsed where SQLite holds it.
    if (const auto text = row.text(index)) return parse_long_text(*text);
  }
  // Reached by columns with a conversion of their own and by LONG columns whose stored value is
  // not text, such as null.
  return from_db(column, row.value(index));
}

// -----------------------------------------------------------------------------------------------------

DBModelFamily::DBModelFamily(std::string name) : name_(std::move(name)) {}

// Opens the database if the family has none, then runs the create statements of the given classes
// on every call. For a family that is already open the name must match the open one, and `timeout`
// has no effect.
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
    // Declared before the lock on open_mutex_, so it is destroyed after that lock has been
    // released.
    DBMetricDeferral deferral;
    std::lock_guard opening(open_mutex_);
    // Looks again now that open_mutex_ is held: another thread may have opened the database while
    // this one waited, and a second DB on the same file must not replace it.
    database = open_database();
    if (!database) {
      QLOG_INFO("db_model init start: {}, db name {}, classes to init {}", name_, db_name,
                class_names(classes_to_init));
      // If opening raises, neither db_ nor db_name_ has been touched, so the family stays closed
      // and a later call can try again.
      database = std::make_shared<DB>(std::string(db_name), timeout);
      {
        std::lock_guard guard(mutex_);
        db_ = database;
        db_name_ = std::string(db_name);
      }
      QLOG_INFO("db_model init complete for {}", name_);
    }
  }
  // init_class fetches the database through db(), which locks mutex_, so that mutex must be free
  // here. If another thread closes the family meanwhile, db() raises DBModelError.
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
    // The family is marked closed under the mutex, but the closing itself runs outside it, so
    // threads asking for the state do not wait for it. Clearing the name lets the next init use a
    // different database.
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

// The result shares ownership: the DB object outlives a close() of the family, though its
// connection does not. Null means the family is not open.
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

// Made at the first call and shared by all later callers.
DBModelFamily& DBModel::family() {
  static DBModelFamily family("DBModel");
  return family;
}

// -----------------------------------------------------------------------------------------------------

std::vector<DBModelObject> DBModelClass::to_objects(std::vector<UnicodeIndexableRow>&& rows) const {
  std::vector<DBModelObject> objects;
  objects.reserve(rows.size());
  const std::vector<std::string>* mapped_names = nullptr;
  std::shared_ptr<const DBTableModel::ColumnMap> column_map;
  for (UnicodeIndexableRow& row : rows) {
    // Compared by address, so the map is fetched and unknown columns are logged once for a run of
    // rows that share one list, not once per row.
    if (mapped_names != &row.keys()) {
      // Rows of one read share their names, and so does every read of one statement.
      mapped_names = &row.keys();
      column_map = model_.column_map(row.shared_keys());
      for (const std::string& name : column_map->unknown) model_.log_mismatch(name);
    }
    objects.push_back(DBModelObject(*this, DBModelObject::ExistingRow{}, std::move(row), *column_map));
  }
  return objects;
}

// Streams the rows of a statement to `add` as objects, without building a list. Both callables run
// while the read is going on, and the caller's `restart` must drop all it has collected, or rows
// from an abandoned try would be delivered twice.
void DBModelClass::read_rows(std::string_view sql, DBParamsRef params, const std::function<void()>& restart,
                             const std::function<void(DBModelObject&&)>& add) const {
  // The state of the read, reached through one pointer: the callables below then fit in a
  // std::function without an allocation.
  struct Read {
    const DBModelClass& model_class;
    const std::function<void()>& restart;
    const std::function<void(DBModelObject&&)>& add;
    const std::vector<std::string>* mapped_names = nullptr;
    std::shared_ptr<const DBTableModel::ColumnMap> column_map;
    std::vector<std::shared_ptr<const DBTableModel::ColumnMap>> maps_used;
  } read{*this, restart, add};
  // The temporary shared pointer from db() lives until this whole call ends, so the DB object
  // stays alive for the read even if the family is closed meanwhile.
  db()->read_rows(
      sql, params,
      [state = &read] {
        state->restart();
        // Makes the next row fetch its column map again, and the maps noted for logging start
        // afresh with it.
        state->mapped_names = nullptr;
        state->maps_used.clear();
      },
      [state = &read](const DB::RowReader& row) {
        if (state->mapped_names != row.names().get()) {
          // Every row of a statement shares its names, and so the map of its columns.
          state->mapped_names = row.names().get();
          state->column_map = state->model_class.model_.column_map(row.names());
          if (!state->column_map->unknown.empty()) state->maps_used.push_back(state->column_map);
        }
        state->add(DBModelObject(state->model_class, DBModelObject::ExistingRow{}, row, *state->column_map));
      });
  // Logged once the database is free again: a log record may become telemetry, which has a
  // database of its own.
  for (const auto& used : read.maps_used) {
    for (const std::string& name : used->unknown) model_.log_mismatch(name);
  }
}

std::vector<DBModelObject> DBModelClass::read_objects(std::string_view sql, DBParamsRef params) const {
  std::vector<DBModelObject> objects;
  read_rows(sql, params, [&] { objects.clear(); }, [&](DBModelObject&& object) { objects.push_back(std::move(object)); });
  return objects;
}

void DBModelClass::read_all(const std::function<void()>& restart,
                            const std::function<void(DBModelObject&&)>& add) const {
  read_rows(model_.statement(DBTableModel::StatementKind::SELECT_ALL, kNoColumns)->sql, {}, restart, add);
}

// Splits the condition into parallel lists of names and values in their stored form. A field may
// carry one value or a list of accepted values; each element of a list is converted by itself. An
// unknown name is logged by to_db and still passed on.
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
  return find_by_key(primary_key_values);
}

// Finds the row by its full primary key, with the values in declared key order. No match gives no
// value; a second match is a broken key and fails.
std::optional<DBModelObject> DBModelClass::find_by_key(std::span<const DBValue> primary_key_values) const {
  const auto& primary_keys = model_.primary_keys();
  quarn_assert(primary_key_values.size() == primary_keys.size(), "Number of id fields passed into find is not correct");
  for (const DBValue& value : primary_key_values) {
    // A null key is refused because "= ?" with null matches no row in SQL, so the search could
    // only come back empty.
    if (value.is_null()) quarn_fail("Unexpected {}. ", tuple_repr(std::vector<DBValue>(primary_key_values.begin(), primary_key_values.end())));
  }
  const auto statement = model_.statement(DBTableModel::StatementKind::SELECT_BY_KEYS, primary_keys);
  // The one row is kept as it is read; a second one is counted only.
  struct Found {
    std::optional<DBModelObject> object;
    std::size_t rows = 0;
  } found;
  read_rows(
      statement->sql, primary_key_values,
      [state = &found] {
        state->object.reset();
        state->rows = 0;
      },
      [state = &found](DBModelObject&& object) {
        if (state->rows++ == 0) state->object.emplace(std::move(object));
      });
  if (found.rows > 1) assert_unique(primary_keys, primary_key_values);
  return std::move(found.object);
}

std::optional<DBModelObject> DBModelClass::find_unique(const DBFields& fields) const {
  const auto statement = model_.statement(DBTableModel::StatementKind::SELECT_BY_KEYS, fields);
  DBParams values;
  values.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const int column = statement->columns[i];
    // The statement notes -1 for an undeclared name; passing a null column makes to_db log the
    // mismatch and hand the value on unchanged.
    values.push_back(model_.to_db(column >= 0 ? &model_.declaration().fields[static_cast<std::size_t>(column)] : nullptr,
                                  fields[i].first, fields[i].second));
  }
  auto objects = read_objects(statement->sql, values);
  if (objects.size() > 1) {
    std::vector<std::string> names;
    for (const auto& field : fields) names.emplace_back(field.first);
    assert_unique(names, values);
  }
  if (objects.empty()) return std::nullopt;
  return std::move(objects.front());
}

// Fails whenever it is called: the callers have already counted more than one row, and this only
// reports the names and values involved.
void DBModelClass::assert_unique(const std::vector<std::string>& names, DBParamsRef values) {
  quarn_fail("Should never find more than one row for a unique key. {},{}", names, values.to_vector());
}

// A search without condition or order reuses the kept SELECT_ALL text. An order or a condition
// makes DB build the statement for this call, and the rows then pass through to_objects.
std::vector<DBModelObject> DBModelClass::find_all(const DBKeyFields& by_fields, const OrderByList& order_by_list) const {
  if (by_fields.empty()) {
    if (order_by_list.empty()) {
      return read_objects(model_.statement(DBTableModel::StatementKind::SELECT_ALL, kNoColumns)->sql, {});
    }
    return to_objects(db()->select(table_name(), {}, {}, {}, order_by_list));
  }
  std::vector<std::string> names;
  std::vector<DBKeyValue> values;
  split_key_fields(by_fields, names, values);
  return to_objects(db()->select_rows_by_keys(table_name(), names, values, {}, order_by_list));
}

DBValue DBModelClass::find_all_aggregate(std::string_view aggregate) const {
  return db()->select_aggregate(table_name(), aggregate);
}

// Returns the rows as they are read, without from_db: a LONG column shows its decimal text here,
// while objects hold the integer. The values searched for are still converted to their stored
// form.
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

// The condition goes into the SQL text as written, and `params` are bound without to_db. Values
// for a converted column must therefore be given in stored form, such as "42" for a LONG column.
std::vector<DBModelObject> DBModelClass::find_where(std::string_view where_clause, const DBParams& params) const {
  return to_objects(db()->select(table_name(), {}, where_clause, params));
}

// The condition is pasted behind WHERE as it stands, so values belong in `params`, bound in the
// order of its question marks and not converted.
void DBModelClass::delete_where(std::string_view where_clause, const DBParams& params) const {
  db()->delete_rows(fmt::format("DELETE FROM {} WHERE {}", DB::quote_identifier(table_name()), where_clause), params);
}

void DBModelClass::delete_all() const {
  db()->delete_rows(fmt::format("DELETE FROM {}", DB::quote_identifier(table_name())));
}

// -----------------------------------------------------------------------------------------------------

DBModelObject::DBModelObject(const DBModelClass& model_class, const DBFields& fields)
    : class_(&model_class), values_(model_class.model().declaration().fields.size()) {
  // Making an object from fields writes it to the database at once; if the write raises, no object
  // comes into being.
  update_fields(fields);
}

namespace {

// Column `index` of a row being read, converted for holding, seen without a copy where it needs no
// conversion; `read` is the column as SQLite holds it. A converted value that the view shows is kept
// in `held`, which has room for every column of the read so that what it holds never moves.
DBValueView read_view(const ColumnDescription& column, const DB::RowReader& row, std::size_t index,
                      const DBValueView& read, std::vector<DBValue>& held) {
  if (!DBTableModel::converts_for_reading(column)) return read;
  // The usual case of a `long` column: its text is parsed where SQLite holds it, into an integer.
  if (column.from_db == nullptr && read.kind == DBValueView::Kind::TEXT) return DBValueView(parse_long_text(read.bytes));
  if (held.capacity() < row.size()) held.reserve(row.size());
  held.push_back(DBTableModel::from_db(column, row, index));
  return DBValueView(held.back());
}

std::uint64_t all_columns(std::size_t count) {
  // Three columns give binary 111, which is 7. 64 needs its own case, since shifting a 64-bit word
  // by 64 is undefined.
  return count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

}  // namespace

DBModelObject::DBModelObject(const DBModelClass& model_class, ExistingRow, const DB::RowReader& row,
                             const DBTableModel::ColumnMap& column_map)
    : class_(&model_class), status_(DBStatus::EXISTS) {
  const DBTableModel& model = model_class.model();
  const auto columns = model.declaration().fields;
  std::vector<DBValue> held;
  if (column_map.is_declaration_order) {
    // The whole row, in declared order: the values go into the row's block as SQLite holds them,
    // but for the columns whose values are converted.
    DBRowValues::Views views;
    const std::span<DBValueView> read(views.at, columns.size());
    row.views(read);
    // countr_zero finds the lowest set bit and converted & (converted - 1) clears it, so mask 1010
    // visits columns 1 and 3 and then ends.
    for (std::uint64_t converted = model.columns_converted_for_reading(); converted != 0; converted &= converted - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(converted));
      read[i] = read_view(columns[i], row, i, read[i], held);
    }
    // The block must be made before this constructor returns: the views show memory of SQLite's
    // current row and of `held`, and neither outlasts the read.
    values_ = DBRowValues(read);
    set_columns_ = all_columns(columns.size());
    return;
  }
  // The general case: a partial selection, another order, or columns the declaration lacks.
  // Columns the result does not name keep their bit clear, and reading one later fails instead of
  // giving null.
  values_ = DBRowValues(columns.size());
  const std::vector<std::string>& names = *column_map.names;
  std::vector<std::pair<std::size_t, DBValueView>> given;
  given.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int index = column_map.columns[i];
    if (index >= 0) {
      const auto column = static_cast<std::size_t>(index);
      given.emplace_back(column, read_view(columns[column], row, i, row.view(i), held));
      set_columns_ |= std::uint64_t{1} << column;
    } else {
      // An undeclared column is kept under its own name, unconverted, and can be reached through
      // get and attribute.
      extras_.emplace_back(names[i], row.value(i));
    }
  }
  values_.set_many(given.size(), [&](std::size_t k) { return given[k]; });
}

DBModelObject::DBModelObject(const DBModelClass& model_class, ExistingRow, UnicodeIndexableRow&& row,
                             const DBTableModel::ColumnMap& column_map)
    : class_(&model_class), status_(DBStatus::EXISTS), values_(model_class.model().declaration().fields.size()) {
  const auto columns = model_class.model().declaration().fields;
  const std::vector<std::string>& names = *column_map.names;
  std::vector<DBValue> values = std::move(row).take_values();
  std::vector<std::pair<std::size_t, DBValueView>> given;
  given.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = column_map.columns[i];
    if (index >= 0) {
      const auto column = static_cast<std::size_t>(index);
      // Converted in place. `values` is not resized after this, so the views gathered in `given`
      // stay valid until set_many has read them.
      values[i] = DBTableModel::from_db(columns[column], std::move(values[i]));
      given.emplace_back(column, DBValueView(values[i]));
      set_columns_ |= std::uint64_t{1} << column;
    } else {
      extras_.emplace_back(names[i], std::move(values[i]));
    }
  }
  values_.set_many(given.size(), [&](std::size_t k) { return given[k]; });
}

// `row_id` is storage lent by the caller: the kept id is a plain integer, so a DBValue for it has
// to live somewhere. The result may point there and must not outlive it. The kept row id is found
// before an extra of the same name.
const DBValue* DBModelObject::extra(std::string_view name, DBValue& row_id) const {
  if (row_id_ && name == kRowIdAttribute) {
    row_id = DBValue(*row_id_);
    return &row_id;
  }
  for (const auto& [extra_name, extra_value] : extras_) {
    if (extra_name == name) return &extra_value;
  }
  return nullptr;
}

// A declared column set to null counts as set; only its bit in the mask matters here.
bool DBModelObject::has(std::string_view name) const {
  if (const auto index = class_->model().column_index(name)) return is_set(*index);
  DBValue row_id;
  return extra(name, row_id) != nullptr;
}

// No value means the attribute is not set, while a DBValue holding null means it was set to null.
// Callers that treat both alike must test for both.
std::optional<DBValue> DBModelObject::attribute(std::string_view name) const {
  if (const auto index = class_->model().column_index(name)) {
    if (!is_set(*index)) return std::nullopt;
    return values_.value(*index);
  }
  DBValue row_id;
  if (const DBValue* value = extra(name, row_id)) return *value;
  return std::nullopt;
}

DBValue DBModelObject::get(std::string_view name) const {
  if (const auto index = class_->model().column_index(name)) return value_at(*index);
  DBValue row_id;
  if (const DBValue* value = extra(name, row_id)) return *value;
  quarn_fail("Field {} is not set on {}", name, class_->name());
}

void DBModelObject::fail_not_set(std::size_t column) const {
  quarn_fail("Field {} is not set on {}", class_->model().declaration().fields[column].name, class_->name());
}

// The range check comes first, because fail_not_set indexes the declared fields without one. The
// view reads from this object's values, so do not keep it across a write to the object.
DBValueView DBModelObject::view_at(std::size_t column) const {
  const DBValueView view = values_.view(column);  // throws std::out_of_range past the last column
  if (!is_set(column)) fail_not_set(column);
  return view;
}

DBValue DBModelObject::value_at(std::size_t column) const { return view_at(column).value(); }

std::optional<std::int64_t> DBModelObject::int_at(std::size_t column) const {
  const DBValueView view = view_at(column);
  if (view.kind == DBValueView::Kind::INTEGER) return view.integer;
  if (view.is_null()) return std::nullopt;
  return view.value().optional_int64();  // raises the error of the kind it holds
}

// An integer column may hold its value as signed or as large unsigned, and both are accepted. A
// negative number skips the quick returns and is left to optional_uint64, like any other kind.
std::optional<std::uint64_t> DBModelObject::uint_at(std::size_t column) const {
  const DBValueView view = view_at(column);
  if (view.kind == DBValueView::Kind::LARGE_UNSIGNED) return view.large_unsigned;
  if (view.kind == DBValueView::Kind::INTEGER && view.integer >= 0) return static_cast<std::uint64_t>(view.integer);
  if (view.is_null()) return std::nullopt;
  return view.value().optional_uint64();
}

// Any integer other than 0 reads as true; null gives no value.
std::optional<bool> DBModelObject::bool_at(std::size_t column) const {
  const DBValueView view = view_at(column);
  if (view.kind == DBValueView::Kind::INTEGER) return view.integer != 0;
  if (view.is_null()) return std::nullopt;
  return view.value().optional_bool();
}

std::optional<std::string> DBModelObject::text_at(std::size_t column) const {
  const DBValueView view = view_at(column);
  if (view.kind == DBValueView::Kind::TEXT) return std::string(view.bytes);
  if (view.is_null()) return std::nullopt;
  return view.value().optional_text();
}

std::optional<std::int64_t> DBModelObject::id() const {
  // The kept row id answers directly when the table has no id column; otherwise the attribute is
  // looked up, and both unset and null give no value.
  if (row_id_ && !class_->model().id_column()) return *row_id_;
  auto value = attribute(kRowIdAttribute);
  if (!value || value->is_null()) return std::nullopt;
  return value->as_int64();
}

// Lists the declared columns in order. It fails if one of them is not set, as after a partial read
// or a partial insert, and leaves out the extras.
DBFields DBModelObject::get_fields() const {
  DBFields fields;
  const auto columns = class_->model().declaration().fields;
  fields.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) fields.emplace_back(std::string(columns[i].name), value_at(i));
  return fields;
}

// The values follow the order of the key names, which is also the order of the question marks in
// the key conditions. An unset key fails here, before an update or a delete runs.
std::vector<DBValue> DBModelObject::primary_keys() const {
  const DBTableModel& model = class_->model();
  const auto& names = model.primary_keys();
  const auto& columns = model.primary_key_columns();
  std::vector<DBValue> values;
  values.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    values.push_back(columns[i] >= 0 ? value_at(static_cast<std::size_t>(columns[i])) : get(names[i]));
  }
  return values;
}

std::int64_t DBModelObject::update_fields(const DBFields& fields_and_values) {
  // NEW and DELETED objects both insert, so a deleted object can be written again as a new row.
  // The result is the number of rows written: 1 for an insert, the count from the database for an
  // update.
  return status_ == DBStatus::EXISTS ? update(fields_and_values) : insert(fields_and_values);
}

namespace {

// The parameters of a statement that writes `fields` (made for their names), followed by `extra`
// more set by the caller, seen as views: each field's own value where its column takes it
// unchanged, else its converted form, held here (a `long` column's decimal text in a buffer of its
// own). Also the views of the fields' own values, which the row keeps once they are written. Up to
// kInline parameters and kInlineConverted conversions need no allocation.
class WrittenParams {
 public:
  WrittenParams(const DBTableModel::ColumnStatement& statement, std::span<const ColumnDescription> columns,
                const DBFields& fields, std::size_t extra)
      : fields_(fields.size()) {
    const std::size_t count = fields.size() + extra;
    // The decision covers both view arrays together: 23 fields and one key make 24 and stay
    // inline, while 24 fields and one key make 25 and move both to the heap.
    if (count > kInline) {
      heap_views_.resize(count);
      heap_given_.resize(fields.size());
    }
    views_ = count > kInline ? heap_views_.data() : inline_views_.at;
    given_ = count > kInline ? heap_given_.data() : inline_given_.at;
    size_ = count;
    // Sized once, before the address is taken: the parameter views point at values and digits
    // inside these elements, so the vector must not grow afterwards.
    if (statement.converted_count > kInlineConverted) heap_converted_.resize(statement.converted_count);
    Converted* converted = statement.converted_count > kInlineConverted ? heap_converted_.data() : inline_converted_.data();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const DBValue& value = fields[i].second;
      // The cast relies on make_statement, which accepts only declared columns for INSERT and
      // UPDATE, so no index is -1 here.
      const ColumnDescription& column = columns[static_cast<std::size_t>(statement.columns[i])];
      const DBValueView* given = new (&given_[i]) DBValueView(value);
      new (&views_[i]) DBValueView(DBTableModel::converts_for_writing(column) ? (converted++)->of(column, value, *given)
                                                                              : *given);
    }
  }
  // A copy's views would still point into the buffers of the original.
  WrittenParams(const WrittenParams&) = delete;
  WrittenParams& operator=(const WrittenParams&) = delete;

  // The value of the parameter after the fields' ones; it must outlive the statement's run.
  void set_extra(std::size_t index, const DBValue& value) { new (&views_[fields_ + index]) DBValueView(value); }
  DBParamsRef params() const { return std::span<const DBValueView>(views_, size_); }
  // The fields' own values, in the order of the fields.
  std::span<const DBValueView> given() const { return {given_, fields_}; }

 private:
  static constexpr std::size_t kInline = 24;
  static constexpr std::size_t kInlineConverted = 4;
  // One value converted for writing; `value` is made only by a conversion of the column's own.
  struct Converted {
    std::optional<DBValue> value;
    LongDigits digits;
    // Gives one of three views: the decimal text held in `digits` for a LONG integer, the result
    // of the column's own conversion held in `value`, or the given view itself when nothing
    // changed. LONG with 42 and no conversion shows "42"; LONG with null shows the null.
    DBValueView of(const ColumnDescription& column, const DBValue& given, const DBValueView& given_view) {
      const DBValue* written = &given;
      if (column.to_db != nullptr) {
        written = &value.emplace(column.to_db(given));
      }
      if (column.type == ColumnKind::LONG && written->is_integer()) {
        return DBValueView::of_bytes(DBValueView::Kind::TEXT, long_text(*written, digits));
      }
      return written == &given ? given_view : DBValueView(*written);
    }
  };
  // Room for kInline views, made only as they are set.
  union InlineViews {
    InlineViews() {}
    DBValueView at[kInline];
  };

  const std::size_t fields_;
  InlineViews inline_views_;
  InlineViews inline_given_;
  std::vector<DBValueView> heap_views_;
  std::vector<DBValueView> heap_given_;
  DBValueView* views_ = nullptr;
  DBValueView* given_ = nullptr;
  std::size_t size_ = 0;
  std::array<Converted, kInlineConverted> inline_converted_;
  std::vector<Converted> heap_converted_;
};

}  // namespace

// Takes the values just written into the object. It must run after the statement succeeded and
// while `given` is alive, since those views refer to the caller's fields. They are the unconverted
// values, so the object holds what a later read would convert back to.
void DBModelObject::keep_written_values(const DBTableModel::ColumnStatement& statement,
                                        std::span<const DBValueView> given) {
  if (set_columns_ == 0) {
    // The first write of a new row: its block is made from the fields alone, at once when they are
    // every column in declared order.
    bool declaration_order = given.size() == values_.size();
    // Checks that the given fields are exactly columns 0, 1, 2 and so on, in which case their
    // views can become the block as they are.
    for (std::size_t i = 0; declaration_order && i < given.size(); ++i) {
      declaration_order = statement.columns[i] == static_cast<int>(i);
    }
    if (declaration_order) {
      values_ = DBRowValues(given);
      set_columns_ = all_columns(given.size());
      return;
    }
    DBRowValues::Builder values(values_.size());
    for (std::size_t i = 0; i < given.size(); ++i) {
      const auto column = static_cast<std::size_t>(statement.columns[i]);
      values.set(column, given[i]);
      set_columns_ |= std::uint64_t{1} << column;
    }
    values_ = values.finish();
    return;
  }
  // One new block for every field.
  values_.set_many(given.size(), [&](std::size_t i) {
    return std::pair<std::size_t, DBValueView>(static_cast<std::size_t>(statement.columns[i]), given[i]);
  });
  // Adds to the mask without clearing it, so columns set earlier stay set along with their values.
  for (std::size_t i = 0; i < given.size(); ++i) set_columns_ |= std::uint64_t{1} << statement.columns[i];
}

// With an id column the row id becomes that column's value; without one it is held in row_id_,
// where extra and id() find it.
void DBModelObject::set_row_id(std::int64_t row_id) {
  if (const auto column = class_->model().id_column()) {
    set_value(*column, DBValue(row_id));
    return;
  }
  // Kept apart from the other attributes without a column, replacing one of the same name that a
  // read gave.
  std::erase_if(extras_, [](const auto& extra) { return extra.first == kRowIdAttribute; });
  row_id_ = row_id;
}

std::int64_t DBModelObject::insert(const DBFields& fields) {
  const DBTableModel& model = class_->model();
  const auto statement = model.statement(DBTableModel::StatementKind::INSERT, fields);
  const auto& primary_keys = model.primary_keys();
  // With several key columns the row id cannot stand in for a missing one, and without a full key
  // the row could not be matched later. The check runs before the statement.
  if (primary_keys.size() > 1 && !statement->has_primary_key) {
    quarn_fail("Must pass in primary key field '{}' for new insert since we have multiple primary keys",
               statement->missing_primary_key);
  }
  std::int64_t row_id = 0;
  {
    const WrittenParams params(*statement, model.declaration().fields, fields, 0);
    row_id = class_->db()->insert(statement->sql, params.params());
    keep_written_values(*statement, params.given());
  }
  // The row id is kept for a table with exactly one key column; with none or several the object
  // has no id from the insert.
  if (primary_keys.size() == 1) {
    set_row_id(row_id);
    // An integer key that was not given is the row id: keep it, so the row can be updated later.
    const int key = model.primary_key_columns().front();
    if (!statement->has_primary_key && key >= 0 &&
        model.declaration().fields[static_cast<std::size_t>(key)].type == ColumnKind::INTEGER) {
      // In SQLite a single INTEGER primary key is the row id itself, so the new row's key is
      // `row_id`. BOOLEAN columns are declared INTEGER too but are left out by the test of the
      // kind.
      set_value(static_cast<std::size_t>(key), DBValue(row_id));
    }
  }
  // Set last, so an insert that raised leaves the status as it was and the next write inserts
  // again.
  status_ = DBStatus::EXISTS;
  return 1;
}

std::int64_t DBModelObject::update(const DBFields& fields) {
  const DBTableModel& model = class_->model();
  const auto statement = model.statement(DBTableModel::StatementKind::UPDATE, fields);
  // The row is matched by its current key values, which stay as they are until the update ran.
  const auto& key_names = model.primary_keys();
  std::int64_t changed = 0;
  {
    WrittenParams params(*statement, model.declaration().fields, fields, key_names.size());
    // Read before keep_written_values, so an update that changes a key column still finds the row
    // by its old key. `keys` must stay alive until the statement has run, since the parameters
    // only view its elements.
    const std::vector<DBValue> keys = primary_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) params.set_extra(i, keys[i]);
    changed = class_->db()->update(statement->sql, params.params());
    // The object takes the new values even if no row matched; the returned count is how the caller
    // can tell.
    keep_written_values(*statement, params.given());
  }
  return changed;
}

void DBModelObject::delete_row() {
  const std::vector<std::string>& key_columns = class_->model().primary_keys();
  const auto statement = class_->model().statement(DBTableModel::StatementKind::DELETE_BY_KEY, key_columns);
  // The values stay in the object, so it can still be read or written again; a delete that raises
  // leaves the status unchanged.
  class_->db()->delete_rows(statement->sql, primary_keys());
  status_ = DBStatus::DELETED;
}

std::string DBModelObject::text_of(std::string_view name) const {
  // "None" stands for an attribute that is not set; a set one shows its own text.
  const auto value = attribute(name);
  return value ? value->to_string() : "None";
}

std::string DBModelObject::to_string() const {
  std::vector<DBValue> keys;
  // Uses attribute and not get, so an object whose key is not set yet can be printed without
  // failing.
  for (const std::string& name : class_->model().primary_keys()) keys.push_back(attribute(name).value_or(DBValue()));
  return fmt::format("{} {}", class_->name(), tuple_repr(keys));
}

}  // namespace quarn
