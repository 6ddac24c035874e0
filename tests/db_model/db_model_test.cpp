/*
 * Turns constexpr table declarations into row classes and checks what they write to and read from
 * a real SQLite file. Classes of one family share one database, which init opens and close
 * releases; the fixture does both around each test, because the family object outlives a single
 * test. Making a row object from fields inserts it at once, and the find functions read it back
 * through the column conversions. Where the stored form itself matters, a test goes round the
 * conversions with find_all_columns or with plain SQL on the family's DB. The last test opens a
 * second family from several threads.
 */
#include "db_model/db_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "desktop_utils/quarn_assert.h"
#include "support/db_test_support.h"
#include "support/log_capture.h"

namespace quarn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A family of its own, so that these tests never touch the program's families.
class TestFamily : public DBFamilyOperations<TestFamily> {
 public:
  // A local static gives one family object for the whole program, made at the first call, so state
  // left in it reaches the next test unless it is closed.
  static DBModelFamily& family() {
    static DBModelFamily family("TestFamily");
    return family;
  }
};

// Negation is its own inverse, so both directions have the same body: 1 is stored as -1 and read
// back as 1. A conversion that was skipped or applied twice shows up as a wrong sign. NULL and
// text pass unchanged.
DBValue negate_to_db(const DBValue& value) { return value.is_integer() ? DBValue(-value.as_int64()) : value; }
DBValue negate_from_db(const DBValue& value) { return value.is_integer() ? DBValue(-value.as_int64()) : value; }

// The first flag gives NOT NULL and the second COLLATE NOCASE; the two functions convert on write
// and on read. A LONG column is stored as VARCHAR, which leaves room for unsigned numbers above
// SQLite's signed 64-bit integers.
inline constexpr std::array<ColumnDescription, 6> kThingColumns = {{
    {"thing_id", ColumnKind::INTEGER, true},
    {"parent_id", ColumnKind::INTEGER},
    {"name", ColumnKind::STRING, false, true},
    {"file_id", ColumnKind::LONG},
    {"ratio", ColumnKind::FLOAT},
    {"flipped", ColumnKind::INTEGER, false, false, negate_to_db, negate_from_db},
}};
inline constexpr std::array<std::string_view, 1> kThingKey = {"thing_id"};
inline constexpr std::array<std::string_view, 2> kThingUnique = {"parent_id", "name"};
inline constexpr std::array<std::string_view, 1> kThingIndex = {"parent_id"};
// The primary and unique keys become part of the CREATE TABLE statement, while the non-unique one
// becomes a CREATE INDEX of its own.
inline constexpr std::array<KeyDescription, 3> kThingKeys = {{
    {KeyType::PRIMARY, kThingKey},
    {KeyType::UNIQUE, kThingUnique},
    {KeyType::NON_UNIQUE, kThingIndex},
}};
inline constexpr TableDeclaration kThing{"thing", kThingColumns, kThingKeys};
using Thing = DBTableVersion<"Thing", kThing, TestFamily>;

// The same table at an older layout without `ratio` and `flipped`.
inline constexpr std::array<ColumnDescription, 4> kOldThingColumns = {{
    {"thing_id", ColumnKind::INTEGER, true},
    {"parent_id", ColumnKind::INTEGER},
    {"name", ColumnKind::STRING, false, true},
    {"file_id", ColumnKind::LONG},
}};
inline constexpr std::array<KeyDescription, 1> kOldThingKeys = {{{KeyType::PRIMARY, kThingKey}}};
// It has the same table name as kThing, so Thing and OldThing work on one table and read it by
// different declarations.
inline constexpr TableDeclaration kOldThing{"thing", kOldThingColumns, kOldThingKeys};
using OldThing = DBTableVersion<"OldThing", kOldThing, TestFamily>;

// Two-column primary key, columns given in no fixed order.
inline constexpr std::array<ColumnDescription, 3> kPairColumns = {{
    {"left", ColumnKind::STRING, true},
    {"right", ColumnKind::INTEGER, true},
    {"note", ColumnKind::STRING},
}};
inline constexpr std::array<std::string_view, 2> kPairKey = {"left", "right"};
inline constexpr std::array<KeyDescription, 1> kPairKeys = {{{KeyType::PRIMARY, kPairKey}}};
inline constexpr TableDeclaration kPair{"pair", kPairColumns, kPairKeys, false};
using Pair = DBTableVersion<"Pair", kPair, TestFamily>;

// Malformed keys.
inline constexpr std::array<KeyDescription, 1> kUntypedKeys = {{{KeyType::NONE, kThingKey}}};
// An empty initializer names no field list at all, unlike kEmptyKeys below, whose span points at
// an array but has length zero. The two cases are refused with different messages.
inline constexpr std::array<KeyDescription, 1> kFieldlessKeys = {{{KeyType::UNIQUE, {}}}};
inline constexpr std::array<std::string_view, 1> kSomeField = {"thing_id"};
inline constexpr std::array<KeyDescription, 1> kEmptyKeys = {{{KeyType::UNIQUE, std::span(kSomeField).first(0)}}};
inline constexpr TableDeclaration kUntyped{"bad", kOldThingColumns, kUntypedKeys};
inline constexpr TableDeclaration kFieldless{"bad", kOldThingColumns, kFieldlessKeys};
inline constexpr TableDeclaration kEmpty{"bad", kOldThingColumns, kEmptyKeys};

class DBModelTest : public test_support::DBTest {
 protected:
  // OldThing is not in the list because its table is the one Thing creates. Each test gets a new
  // file in its own folder.
  DBModelTest() { TestFamily::init(path("model.db"), {&Thing::model_class(), &Pair::model_class()}); }
  // Without this the family would stay open on this test's file, and the init of the next test,
  // with another path, would be refused.
  ~DBModelTest() override { TestFamily::close(); }

  // The row is in the database as soon as the object is made, so callers may drop the returned
  // object. The flipped value 1 is stored as -1.
  static Thing make_thing(std::int64_t id, std::int64_t parent, const std::string& name) {
    return Thing({{"thing_id", id}, {"parent_id", parent}, {"name", name}, {"file_id", 7}, {"ratio", 0.5},
                  {"flipped", 1}});
  }
};

TEST_F(DBModelTest, TheTableAndIndexStatementsFollowTheDeclaration) {
  EXPECT_THAT(Thing::table_model().create_statements(),
              ElementsAre("CREATE TABLE IF NOT EXISTS thing (\n"
                          "\tthing_id INTEGER NOT NULL,\n"
                          "\tparent_id INTEGER,\n"
                          "\tname VARCHAR COLLATE NOCASE,\n"
                          "\tfile_id VARCHAR,\n"
                          "\tratio REAL,\n"
                          "\tflipped INTEGER,\n"
                          "\tPRIMARY KEY (thing_id),\n"
                          "\tUNIQUE (parent_id, name)\n"
                          ")",
                          "CREATE INDEX IF NOT EXISTS thing_parent_id_index on thing (parent_id)"));
  // With false the words IF NOT EXISTS are left out and the space on either side of them stays,
  // hence the two spaces before the name.
  EXPECT_EQ(Pair::table_model().create_statements(false).front(),
            "CREATE TABLE  pair (\n\tleft VARCHAR NOT NULL,\n\tright INTEGER NOT NULL,\n\tnote VARCHAR,\n"
            "\tPRIMARY KEY (left, right)\n)");
  EXPECT_EQ(Thing::table_model().primary_keys(), std::vector<std::string>{"thing_id"});
  EXPECT_EQ(Thing::field_names(),
            (std::vector<std::string>{"thing_id", "parent_id", "name", "file_id", "ratio", "flipped"}));
}

TEST_F(DBModelTest, MalformedKeysAreRefusedWithTheirReason) {
  const std::pair<const TableDeclaration*, const char*> cases[] = {
      {&kUntyped, "You must supply a type (primary, unique, or non-unique)"},
      {&kFieldless, "You must supply fields to form the key on"},
      {&kEmpty, "You must supply at least one field to form the key on"},
  };
  for (const auto& [declaration, message] : cases) {
    // A malformed declaration can still be made into a model; the error comes only when the
    // statements are built.
    DBTableModel model("Bad", *declaration);
    try {
      model.create_statements();
      ADD_FAILURE() << "no error for " << message;
    } catch (const DBModelError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST_F(DBModelTest, ARowMadeFromFieldsIsInsertedAtOnceAndLaterUpdatesChangeTheSameRow) {
  Thing thing = make_thing(5, 0, "report");
  EXPECT_EQ(thing.status(), DBStatus::EXISTS);
  EXPECT_EQ(thing.id(), 5);
  EXPECT_EQ(Thing::count(), 1);

  // The result is the number of rows changed. The object takes over the new values too, as the
  // next line shows.
  EXPECT_EQ(thing.update_fields({{"name", "renamed"}, {"parent_id", 2}}), 1);
  EXPECT_EQ(thing.get("name"), DBValue("renamed"));

  const auto found = Thing::find(5);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get("name"), DBValue("renamed"));
  EXPECT_EQ(found->get("parent_id"), DBValue(2));
  EXPECT_EQ(Thing::count(), 1);
}

TEST_F(DBModelTest, AnInsertIntoAOneColumnKeySetsIdToTheRowIdWhateverTheKeyIsCalled) {
  // thing_id is left out. As a single INTEGER primary key it is SQLite's row id, so the first row
  // of the empty table gets 1.
  Thing thing({{"parent_id", 1}, {"name", "no key given"}, {"file_id", 1}});
  EXPECT_EQ(thing.id(), 1);
  EXPECT_TRUE(thing.has("id"));
  EXPECT_EQ(thing.get("id"), DBValue(1));
  EXPECT_EQ(thing.attribute("id"), DBValue(1));
  // The key field is filled in as well, and the update that follows needs it to find its row.
  EXPECT_EQ(thing.get("thing_id"), DBValue(1));
  EXPECT_EQ(thing.update_fields({{"name", "updated"}}), 1);
  EXPECT_EQ(Thing::find(1)->get("name"), DBValue("updated"));
  EXPECT_EQ(Thing(thing).id(), 1) << "a copy keeps it";
  EXPECT_FALSE(Thing::find(1)->has("id")) << "a read is no insert";
  EXPECT_EQ(Thing::find(1)->id(), std::nullopt);
}

// A table whose file has a column "id" that its declaration lacks.
inline constexpr std::array<ColumnDescription, 2> kLooseColumns = {{
    {"loose_key", ColumnKind::INTEGER, true},
    {"note", ColumnKind::STRING},
}};
inline constexpr std::array<std::string_view, 1> kLooseKey = {"loose_key"};
inline constexpr std::array<KeyDescription, 1> kLooseKeys = {{{KeyType::PRIMARY, kLooseKey}}};
inline constexpr TableDeclaration kLoose{"loose", kLooseColumns, kLooseKeys};
using Loose = DBTableVersion<"Loose", kLoose, TestFamily>;

TEST_F(DBModelTest, TheRowIdOfAnInsertReplacesAnIdColumnThatAReadGave) {
  // The table is made by hand because Loose is not in the fixture's list and because the extra id
  // column cannot come from its declaration.
  TestFamily::db()->query("CREATE TABLE loose (loose_key INTEGER NOT NULL, note VARCHAR, id INTEGER, PRIMARY KEY (loose_key))");
  TestFamily::db()->insert("INSERT INTO loose VALUES (4, 'read', 99)");
  auto row = *Loose::find(4);
  EXPECT_EQ(row.get("id"), DBValue(99));
  // Here 99 is simply the value of the undeclared column, which a read adds as an attribute called
  // "id".
  EXPECT_EQ(row.id(), 99);
  row.delete_row();
  // After the delete this is an insert, so the new row id 6 takes the place of the 99 that was
  // read.
  row.update_fields({{"loose_key", 6}, {"note", "again"}});
  EXPECT_EQ(row.get("id"), DBValue(6));
  EXPECT_EQ(row.attribute("id"), DBValue(6));
  EXPECT_EQ(row.id(), 6);
  // Only declared columns are written, so id stays NULL in the file although the object answered
  // 6.
  EXPECT_EQ(Loose::find(6)->get("id"), DBValue()) << "the column itself was not written";
}

TEST(DBFieldsList, ABracedListHoldsEachNameAndValueAsGivenAndLeavesItsSourcesAlone) {
  // 40 and 100 characters are too long for the small buffer inside std::string in the usual
  // libraries, so a string moved from by mistake would be left empty and noticed below.
  std::string long_name(40, 'n');
  std::string long_text(100, 't');
  const DBField pair{"pair", DBValue(3)};
  const DBFields fields{{long_name, long_text},
                        {"null", {}},
                        {"truth", true},
                        {"large", std::uint64_t{18446744073709551615u}},
                        {"real", 0.5},
                        {"none", std::optional<std::int64_t>()},
                        {"view", std::string_view("seen")},
                        pair};
  // true becomes the integer 1, and both {} and an empty optional become NULL.
  EXPECT_EQ(fields, (std::vector<DBField>{{long_name, DBValue(long_text)},
                                           {"null", DBValue()},
                                           {"truth", DBValue(1)},
                                           {"large", DBValue(std::uint64_t{18446744073709551615u})},
                                           {"real", DBValue(0.5)},
                                           {"none", DBValue()},
                                           {"view", DBValue("seen")},
                                           {"pair", DBValue(3)}}));
  EXPECT_EQ(long_name, std::string(40, 'n'));
  EXPECT_EQ(long_text, std::string(100, 't'));
  EXPECT_EQ(pair.second, DBValue(3));
}

TEST(DBFieldsList, ANameThatIsNotALiteralIsKeptByTheFieldsAfterItsSourceIsGone) {
  DBFields fields{{"literal", 1}};
  {
    std::string name = "a name longer than a short string";
    fields.emplace_back(name, 2);
    // Characters 2 to 5 of the text are "name". The view has no terminating zero of its own, so
    // its length has to be respected.
    fields.emplace_back(std::string_view(name).substr(2, 4), 3);
    // Overwrites the source before it goes out of scope, so a field that merely pointed at it
    // would read 'x' or freed memory.
    name.assign(40, 'x');
  }
  const DBFields copy = fields;
  // Clearing the original shows that the copy owns its names and does not share them.
  fields.clear();
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[0].first, "literal");
  EXPECT_EQ(copy[1].first, "a name longer than a short string");
  EXPECT_EQ(copy[2].first, std::string_view("name"));
  EXPECT_EQ(fmt::format("{}", copy[1].first), "a name longer than a short string");
}

TEST_F(DBModelTest, LongColumnsKeepUnsignedNumbersAboveTheSignedRangeAsDecimalText) {
  // 2^63, the first value beyond the signed range, then 2^64-1, the largest, and 0 as the ordinary
  // case.
  for (std::uint64_t value : {std::uint64_t{9223372036854775808u}, std::uint64_t{18446744073709551615u},
                              std::uint64_t{0}}) {
    SCOPED_TRACE(value);
    // Each round inserts the key 1 again, which the row of the round before would block.
    Thing::delete_all();
    Thing thing({{"thing_id", 1}, {"file_id", value}});
    const auto found = Thing::find(1);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->get("file_id").as_uint64(), value);
    // find_all_columns gives the stored form without converting it, so the decimal text itself is
    // seen here.
    const auto raw = Thing::find_all_columns({"file_id"});
    EXPECT_EQ(raw.front()[0], DBValue(std::to_string(value)));
    // The value searched for has to be turned into the same text, or the comparison would find
    // nothing.
    EXPECT_TRUE(Thing::find_unique({{"file_id", value}}).has_value());
  }
}

TEST_F(DBModelTest, LongColumnsWriteEverySignedNumberAsItsDecimalText) {
  // The lengths lie on both sides of 8 and of 16 digits, where code that writes digits in blocks
  // would slip. INT64_MIN is included because its magnitude does not fit into a signed 64-bit
  // number.
  for (std::int64_t value : {std::int64_t{0}, std::int64_t{7}, std::int64_t{10}, std::int64_t{99}, std::int64_t{100},
                             std::int64_t{12345678}, std::int64_t{100000000}, std::int64_t{1234567890123456},
                             std::int64_t{10000000000000000}, std::int64_t{-1}, std::int64_t{-100000000}, INT64_MAX,
                             INT64_MIN}) {
    SCOPED_TRACE(value);
    Thing::delete_all();
    Thing thing({{"thing_id", 1}, {"file_id", value}});
    EXPECT_EQ(Thing::find_all_columns({"file_id"}).front()[0], DBValue(std::to_string(value)));
    EXPECT_EQ(Thing::find(1)->get("file_id"), DBValue(value));
    EXPECT_EQ(thing.get("file_id"), DBValue(value));
  }
}

TEST_F(DBModelTest, LongColumnsReadTheirDecimalTextAsAnIntegerAndRefuseAnythingElse) {
  // The ends of the unsigned and the signed range, and texts with leading zeros, which do not
  // count towards the range.
  const std::pair<std::string_view, DBValue> numbers[] = {
      {"18446744073709551615", DBValue(std::uint64_t{18446744073709551615u})},
      {"9223372036854775808", DBValue(std::uint64_t{9223372036854775808u})},
      {"9223372036854775807", DBValue(INT64_MAX)},
      {"00000000000000000007", DBValue(7)},
      {"1234567890123456789", DBValue(std::int64_t{1234567890123456789})},
      {"12345678", DBValue(12345678)},
      {"000000000000000000001", DBValue(1)},
      {"0", DBValue(0)},
      {"-12", DBValue(-12)},
      {"-9223372036854775808", DBValue(INT64_MIN)},
  };
  // The first is 2^64, one more than fits. In ASCII ':' follows '9' and '/' comes before '0', so a
  // digit test that is off by one at either end would let them through.
  const std::string_view not_numbers[] = {"18446744073709551616", "99999999999999999999", "12a", "", "+5", " 5", "-",
                                          "1234567:", "123456789012345/", "12345678901234567 "};
  // Plain SQL puts the text in as it stands, which allows stored values that the model itself
  // would not write.
  auto store = [](std::string_view text) {
    Thing::delete_all();
    TestFamily::db()->insert("INSERT INTO thing (thing_id, file_id) VALUES (1, ?)", {DBValue(text)});
  };
  for (const auto& [text, number] : numbers) {
    SCOPED_TRACE(text);
    store(text);
    // The same text is read by key, as part of a full list and by a condition, since each way of
    // reading has to convert it alike.
    EXPECT_EQ(Thing::find(1)->get("file_id"), number);
    EXPECT_EQ(Thing::find_all().at(0).get("file_id"), number);
    EXPECT_EQ(Thing::find_where("thing_id = 1").at(0).get("file_id"), number);
  }
  for (std::string_view text : not_numbers) {
    SCOPED_TRACE(text);
    store(text);
    EXPECT_THROW(Thing::find(1), DBValueTypeError);
    EXPECT_THROW(Thing::find_all(), DBValueTypeError);
    EXPECT_THROW(Thing::find_where("thing_id = 1"), DBValueTypeError);
  }
}

TEST_F(DBModelTest, ConversionsApplyOnWriteCompareAndRead) {
  make_thing(1, 0, "a");
  EXPECT_EQ(Thing::find_all_columns({"flipped"}).front()[0], DBValue(-1));
  EXPECT_EQ(Thing::find(1)->get("flipped"), DBValue(1));
  // The value in a condition is converted like one being written: 1 is looked up as the stored -1.
  EXPECT_EQ(Thing::find_all({{"flipped", DBValue(1)}}).size(), 1u);
}

TEST_F(DBModelTest, FindAllMatchesListsAggregatesAndNamedColumns) {
  make_thing(1, 10, "a");
  make_thing(2, 20, "b");
  make_thing(3, 30, "c");

  // A list matches a row whose value equals one of its entries, so 10 and 30 pick rows 1 and 3,
  // here in descending order.
  const auto both = Thing::find_all({{"parent_id", std::vector<DBValue>{10, 30}}}, {{"thing_id", OrderBy::DESCENDING}});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].get("thing_id"), DBValue(3));
  EXPECT_EQ(both[1].get("thing_id"), DBValue(1));

  EXPECT_EQ(Thing::find_all_aggregate("COUNT(*)"), DBValue(3));
  EXPECT_EQ(Thing::find_all().size(), 3u);
  const auto names = Thing::find_all_columns({"name"}, {}, {{"name", OrderBy::ASCENDING}});
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[2][0], DBValue("c"));
  // The values are bound to the question marks in order; 20 and 30 are above 15.
  EXPECT_EQ(Thing::find_where("parent_id > ?", {15}).size(), 2u);

  Thing::delete_where("parent_id = ?", {20});
  EXPECT_EQ(Thing::count(), 2);
  Thing::delete_all();
  EXPECT_EQ(Thing::count(), 0);
}

TEST_F(DBModelTest, EveryReadGivesBackTheValuesAsWrittenAndCopiesStandAlone) {
  struct Written {
    std::int64_t id;
    DBValue name;
    std::uint64_t file_id;
  };
  const std::vector<Written> written = {
      {1, DBValue(""), 0},
      {2, DBValue(std::string("nul\0inside", 10)), 9223372036854775808u},
      {3, DBValue(std::string(300, 'n')), 18446744073709551615u},
  };
  for (const Written& w : written) {
    // The temporary object is enough to insert the row. parent_id is left out so that the reads
    // have a NULL to return.
    Thing({{"thing_id", w.id}, {"name", w.name}, {"file_id", w.file_id}, {"ratio", 0.125}, {"flipped", -3}});
  }
  // -3 is stored as 3. Thing turns it back into -3, while OldThing does not know the conversion
  // and hands out the stored 3; the flag says which to expect.
  const auto check = [](const DBModelObject& thing, const Written& w, bool declared_conversion) {
    EXPECT_EQ(thing.get("thing_id"), DBValue(w.id));
    EXPECT_EQ(thing.get("parent_id"), DBValue()) << "not given: NULL";
    EXPECT_EQ(thing.get("name"), w.name);
    EXPECT_EQ(thing.get("file_id"), DBValue(w.file_id));
    EXPECT_EQ(thing.get("ratio"), DBValue(0.125));
    EXPECT_EQ(thing.get("flipped"), DBValue(declared_conversion ? -3 : 3));
  };
  for (const Written& w : written) {
    SCOPED_TRACE(w.id);
    // Read as SQLite steps to the row, and through rows made first; with a declaration that lacks
    // columns, which become attributes of their own.
    check(*Thing::find(w.id), w, true);
    // Ids run from 1 and the list comes in key order, so row 1 is at index 0.
    check(Thing::find_all()[static_cast<std::size_t>(w.id - 1)], w, true);
    check(Thing::find_where("thing_id = ?", {w.id}).at(0), w, true);
    check(Thing::find_all({{"thing_id", DBValue(w.id)}}).at(0), w, true);
    check(*OldThing::find(w.id), w, false);

    Thing original = *Thing::find(w.id);
    const Thing copy = original;
    // Changes one text to another and one number to NULL. The copy made before must keep the old
    // values, while the object and the file have the new ones.
    original.update_fields({{"name", std::string(40, 'r')}, {"ratio", DBValue()}});
    check(copy, w, true);
    EXPECT_EQ(original.get("name"), DBValue(std::string(40, 'r')));
    EXPECT_EQ(original.get("ratio"), DBValue());
    EXPECT_EQ(original.get("file_id"), DBValue(w.file_id));
    EXPECT_EQ(Thing::find(w.id)->get("name"), DBValue(std::string(40, 'r')));
  }
}

TEST_F(DBModelTest, NamesCompareWithoutRegardToCase) {
  make_thing(1, 0, "report");
  // "Report" finds "report" because the column is declared NOCASE, which applies to comparisons
  // and leaves the stored text as it was.
  const auto found = Thing::find_unique({{"parent_id", 0}, {"name", "Report"}});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->get("thing_id"), DBValue(1));
}

TEST_F(DBModelTest, FindChecksItsKeyValues) {
  // Two values for a key of one column are a mistake by the caller and fail an assertion, unlike a
  // key that is merely not there, which gives an empty result at the end of this test.
  EXPECT_THROW(Thing::find(std::vector<DBValue>{1, 2}), AssertionError);
  try {
    Thing::find(DBValue());
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Unexpected (None,)."));
  }
  EXPECT_FALSE(Thing::find(42).has_value());
}

TEST_F(DBModelTest, FindUniqueWithTwoMatchesFailsTheAssertion) {
  make_thing(1, 7, "a");
  // The names differ, so the unique key on parent_id and name lets both rows in, and a search by
  // parent_id alone is ambiguous.
  make_thing(2, 7, "b");
  EXPECT_THROW(Thing::find_unique({{"parent_id", 7}}), AssertionError);
}

TEST_F(DBModelTest, MultiColumnKeysMustBeGivenOnInsert) {
  try {
    // With one key column SQLite can supply the missing value, but with two there is no row id to
    // fill the gap, so the insert is refused.
    Pair pair({{"left", "x"}, {"note", "n"}});
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(),
                HasSubstr("Must pass in primary key field 'right' for new insert since we have multiple primary keys"));
  }
  Pair pair({{"left", "x"}, {"right", 1}, {"note", "n"}});
  // No "id" is set either, since the row id says nothing about a key of two columns.
  EXPECT_FALSE(pair.has("id"));
  EXPECT_EQ(pair.to_string(), "Pair ('x', 1)");
  EXPECT_EQ(Pair::find("x", 1)->get("note"), DBValue("n"));
}

TEST_F(DBModelTest, OnlyDeclaredColumnsMayBeWritten) {
  try {
    // Making a row and updating one each refuse an unknown column with a message of their own, so
    // both are tried.
    Thing thing({{"thing_id", 1}, {"undeclared", 1}});
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Field undeclared is not specified in the db model"));
  }
  Thing thing = make_thing(2, 0, "a");
  try {
    thing.update_fields({{"undeclared", 1}});
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Field undeclared is not valid"));
  }
}

TEST_F(DBModelTest, DeletingARowAndUpdatingItAgainInsertsItAgain) {
  Thing thing = make_thing(1, 0, "a");
  thing.delete_row();
  EXPECT_EQ(thing.status(), DBStatus::DELETED);
  EXPECT_EQ(Thing::count(), 0);

  // The row is gone, so the full set of fields goes in as a new row. The fields kept in the object
  // after the delete are what makes this possible.
  thing.update_fields(thing.get_fields());
  EXPECT_EQ(thing.status(), DBStatus::EXISTS);
  EXPECT_EQ(Thing::count(), 1);
  EXPECT_EQ(Thing::find(1)->get("name"), DBValue("a"));
}

TEST_F(DBModelTest, ReinitWithTheSamePathOnlyAddsTablesAndAnotherPathIsRefused) {
  auto db = TestFamily::db();
  EXPECT_FALSE(db->does_table_exist("other"));
  static constexpr std::array<ColumnDescription, 1> columns = {{{"x", ColumnKind::INTEGER}}};
  static const TableDeclaration other{"other", columns, {}};
  static DBTableModel other_model("Other", other);
  static const DBModelClass other_class("Other", other_model, TestFamily::family());

  // With the path already open, init keeps the same DB object and only creates the table of the
  // class it is given.
  TestFamily::init(path("model.db"), {&other_class});
  EXPECT_EQ(TestFamily::db(), db);
  EXPECT_TRUE(db->does_table_exist("other"));

  try {
    // One family has one database at a time; another path is accepted only after close, as the
    // tests below do it.
    TestFamily::init(path("another.db"));
    FAIL() << "no assertion";
  } catch (const AssertionError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Multiple database not supported"));
  }
  EXPECT_THROW(TestFamily::init(""), AssertionError);
}

TEST_F(DBModelTest, AClosedFamilyRefusesWorkAndReopensOnTheNextInit) {
  make_thing(1, 0, "a");
  TestFamily::close();
  EXPECT_FALSE(TestFamily::is_open());
  EXPECT_FALSE(TestFamily::db_name().has_value());
  EXPECT_THROW(Thing::count(), DBModelError);
  // A second close must do no harm. The fixture's destructor also closes a family that a test may
  // already have closed.
  TestFamily::close();

  TestFamily::init(path("model.db"), {&Thing::model_class()});
  EXPECT_EQ(TestFamily::db_name(), path("model.db"));
  // The row was written to the file before the close, so it is there again after the reopening.
  EXPECT_EQ(Thing::count(), 1);
}

TEST_F(DBModelTest, InitClassLeavesATableAtAnOlderLayoutUnchanged) {
  // The fixture has model.db open, and without this close the init with another path would be
  // refused.
  TestFamily::close();
  const std::string sys_path = path("old.db");
  TestFamily::init(sys_path, {&OldThing::model_class()});
  OldThing({{"thing_id", 1}, {"name", "old"}, {"file_id", 3}});

  // The path is already open, so this only runs Thing's statements. The table exists, is left as
  // it is and gains no columns.
  TestFamily::init(sys_path, {&Thing::model_class()});
  auto db = TestFamily::db();
  EXPECT_FALSE(db->has_column("thing", "ratio"));
  EXPECT_FALSE(db->does_table_exist("thing_parent_id_index"));
  EXPECT_EQ(OldThing::find(1)->get("name"), DBValue("old"));
}

TEST_F(DBModelTest, ColumnsTheDeclarationLacksAreStillReadAsAttributes) {
  make_thing(1, 0, "a");
  const auto old = OldThing::find(1);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->get("ratio"), DBValue(0.5));
  // The stored -1 comes out unchanged, because the conversion belongs to the declaration of Thing.
  EXPECT_EQ(old->get("flipped"), DBValue(-1));
  // get_fields gives only the four declared columns, so the two extra attributes are not offered
  // back for writing.
  EXPECT_EQ(old->get_fields().size(), 4u);
}

TEST_F(DBModelTest, AnOldDeclarationCanReadARenamedTable) {
  make_thing(1, 0, "a");
  TestFamily::db()->query("ALTER TABLE thing RENAME TO thing_old");
  OldThing::table_model().set_table_name("thing_old");
  EXPECT_EQ(OldThing::count(), 1);
  EXPECT_EQ(OldThing::find_all().front().get("name"), DBValue("a"));
  // The model belongs to the class and not to the database, so a changed name would stay in force
  // for the tests that follow.
  OldThing::table_model().restore_table_name();
  EXPECT_EQ(OldThing::table_name(), "thing");
}

TEST_F(DBModelTest, StatementsOfARenamedTableGoToItsNewName) {
  // Each kind of statement is made (and kept) while the table has its first name.
  auto exercise = [](std::int64_t id) {
    // One call goes through insert, update, look-up by key, look-up by field and delete. The row
    // with id + 100 is deleted again, so a table is left with the single row id.
    OldThing row({{"thing_id", id}, {"name", "n"}, {"file_id", 3}});
    row.update_fields({{"name", "renamed"}});
    EXPECT_EQ(OldThing::find(id)->get("name"), DBValue("renamed"));
    // A look-up that reached both rows called "renamed", or the row of the other table, would fail
    // here.
    EXPECT_EQ(OldThing::find_unique({{"name", "renamed"}})->get("thing_id"), DBValue(id));
    OldThing({{"thing_id", id + 100}, {"name", "gone"}, {"file_id", 4}}).delete_row();
  };
  exercise(1);
  OldThing::table_model().set_table_name("thing_old");
  // No table has the new name yet, so it must be created before the statements can run on it.
  OldThing::init_class();
  exercise(2);
  OldThing::table_model().restore_table_name();

  auto db = TestFamily::db();
  // Names the table in plain SQL, so the answer does not depend on the model's current table name.
  auto ids = [&](const std::string& table) {
    std::vector<std::int64_t> found;
    for (const auto& row : db->fetch_all("SELECT thing_id FROM " + table + " ORDER BY thing_id")) {
      found.push_back(row[0].as_int64());
    }
    return found;
  };
  EXPECT_THAT(ids("thing"), ElementsAre(1));
  EXPECT_THAT(ids("thing_old"), ElementsAre(2));
  EXPECT_EQ(OldThing::find(1)->get("name"), DBValue("renamed"));
  EXPECT_FALSE(OldThing::find(2).has_value());
}

TEST_F(DBModelTest, AThreadsKeptStatementsFollowARenameMadeOnAnotherThread) {
  OldThing({{"thing_id", 1}, {"name", "a"}, {"file_id", 3}});
  // Insert and look-up have now been prepared on this thread for the old name; the rename comes
  // from another thread and has to make them out of date here too.
  ASSERT_TRUE(OldThing::find(1).has_value());
  std::thread([] {
    OldThing::table_model().set_table_name("thing_old");
    OldThing::init_class();
  }).join();
  OldThing({{"thing_id", 2}, {"name", "b"}, {"file_id", 3}});
  EXPECT_FALSE(OldThing::find(1).has_value()) << "the look-up reads the renamed table";
  EXPECT_TRUE(OldThing::find(2).has_value());
  OldThing::table_model().restore_table_name();
  EXPECT_TRUE(OldThing::find(1).has_value());
  EXPECT_FALSE(OldThing::find(2).has_value()) << "the insert went to the renamed table";
}

TEST_F(DBModelTest, ColumnsGivenInAnyOrderAndTwoDeclarationsOfOneTableReadTheirOwnWay) {
  make_thing(1, 0, "a");
  // The fields are given in the reverse of the declared order, so values placed by position would
  // end up in the wrong columns.
  Thing({{"flipped", 2}, {"ratio", 0.25}, {"file_id", 8}, {"name", "b"}, {"parent_id", 0}, {"thing_id", 2}});
  test_support::LogCapture capture;
  // The second round runs statements kept from the first, and both the values and the messages
  // must be the same again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    capture.clear();
    // The same statement text for both classes: each maps the columns by its own declaration.
    const auto thing = Thing::find(2);
    const auto old = OldThing::find(2);
    ASSERT_TRUE(thing && old);
    EXPECT_EQ(thing->get("flipped"), DBValue(2));
    EXPECT_EQ(thing->get("file_id"), DBValue(8));
    EXPECT_EQ(old->get("flipped"), DBValue(-2)) << "stored negated; OldThing does not declare the conversion";
    EXPECT_EQ(old->get("file_id"), DBValue(8));
    EXPECT_EQ(old->get_fields().size(), 4u);
    EXPECT_EQ(Thing::find_all().size(), 2u);
    // Every read of the undeclared columns says so, not only the first.
    const auto messages = capture.messages();
    // The one read through OldThing meets two undeclared columns, ratio and flipped, and the reads
    // through Thing add nothing.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.find("Mismatch between schema") != std::string::npos; }),
              2);
    EXPECT_TRUE(capture.contains("Column 'ratio' does not exist in the DBModel."));
    EXPECT_TRUE(capture.contains("Column 'flipped' does not exist in the DBModel."));
  }
}

TEST_F(DBModelTest, TransactionsOfTheFamilyRollBackTogether) {
  EXPECT_THROW(TestFamily::transaction([&] {
    make_thing(1, 0, "a");
    Pair({{"left", "x"}, {"right", 1}});
    throw std::runtime_error("failure");
  }),
               std::runtime_error);
  // Both inserts ran inside the one transaction of the family, so the exception undoes the rows of
  // both tables.
  EXPECT_EQ(Thing::count(), 0);
  EXPECT_EQ(Pair::count(), 0);
}

TEST_F(DBModelTest, TheTextFormNamesTheClassAndThePrimaryKey) {
  // The key is written as a tuple, with the trailing comma that marks a single value; a key of two
  // columns has none.
  EXPECT_EQ(make_thing(3, 0, "a").to_string(), "Thing (3,)");
  EXPECT_EQ(fmt::format("{}", make_thing(4, 0, "b")), "Thing (4,)");
}

TEST(DBModelStatements, AModelMadeWhereAnotherWasNeverGivesTheOthersStatements) {
  static constexpr TableDeclaration kNamedByClass{"", kThingColumns, kThingKeys};
  const std::array<std::string, 2> names = {"thing_id", "name"};
  // Both models are built in the same storage, so the second has the address of the first.
  // Statements kept by address alone would give Beta the insert made for Alpha.
  alignas(DBTableModel) unsigned char storage[sizeof(DBTableModel)];
  for (std::string_view class_name : {"Alpha", "Beta"}) {
    auto* model = new (storage) DBTableModel(class_name, kNamedByClass);
    const auto insert = model->statement(DBTableModel::StatementKind::INSERT, names);
    // The table is named after the class here, so the text of the statement tells which model it
    // was made for.
    EXPECT_THAT(insert->sql, HasSubstr(DB::quote_identifier(table_name_from_class_name(class_name))));
    // An object placed in raw storage has to be destroyed by hand before the next one is built
    // there.
    model->~DBTableModel();
  }
}

TEST(DBModelNames, ClassNamesBecomeTableNames) {
  EXPECT_EQ(table_name_from_class_name("QuarnItem"), "quarn_item");
  // Each capital after the first starts a new word, while a digit stays with the word before it.
  EXPECT_EQ(table_name_from_class_name("LocalItemVersion4"), "local_item_version4");
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// A family of its own for the threads below.
class ThreadedFamily : public DBFamilyOperations<ThreadedFamily> {
 public:
  static DBModelFamily& family() {
    static DBModelFamily family("ThreadedFamily");
    return family;
  }
};
using ThreadedThing = DBTableVersion<"ThreadedThing", kThing, ThreadedFamily>;

using DBModelThreadsTest = test_support::DBTest;

TEST_F(DBModelThreadsTest, ThreadsOpeningOneFamilyAtOnceShareOneDatabaseAndLoseNoRow) {
  const std::string sys_path = path("threads.db");
  constexpr int kThreads = 6;
  constexpr int kRowsPerThread = 40;
  // Sized in advance so that each thread writes only its own element, which needs no lock and
  // moves nothing.
  std::vector<std::shared_ptr<DB>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The threads race to open the same path. One of them opens it and the others must get that
      // same DB, which is compared after the join.
      ThreadedFamily::init(sys_path, {&ThreadedThing::model_class()});
      seen[static_cast<std::size_t>(t)] = ThreadedFamily::db();
      for (int i = 0; i < kRowsPerThread; ++i) {
        ThreadedFamily::transaction([&] {
          // Read-modify-write inside one scope: the family's lock keeps other threads out of it.
          const std::int64_t next = ThreadedThing::count() + 1;
          ThreadedThing({{"thing_id", next}, {"parent_id", t}, {"name", "n" + std::to_string(next)}, {"file_id", next}});
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& db : seen) EXPECT_EQ(db, seen.front());
  // 6 threads with 40 rows each make 240 rows, and parent_id tells below which thread wrote which.
  EXPECT_EQ(ThreadedThing::count(), kThreads * kRowsPerThread);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(ThreadedThing::find_all({{"parent_id", t}}).size(), static_cast<std::size_t>(kRowsPerThread));
  }
  // This test runs on the plain DBTest fixture, so nothing else closes the family before the test
  // folder goes.
  ThreadedFamily::close();
}

}  // namespace
}  // namespace quarn
